#include "service/interfaces/data_aquisition_client.h"

#include <stdexcept>

namespace service::interfaces {

void DataAquisitionClient::QueryData(const context::Context&, const std::string&, const std::string&,
                                     const nlohmann::json&, nlohmann::json&) {
  throw std::runtime_error("data access: no platform connected");
}

}  // namespace service::interfaces
