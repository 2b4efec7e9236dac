/*
 * Default bodies for the data-access interface: every operation ends in the same exception,
 * whatever its arguments. A derived class that overrides only some operations therefore still
 * links and can be created, and a call to one it left out fails loudly instead of returning an
 * empty result. Nothing is read or written before the throw, so a caller's result keeps its
 * earlier value.
 */
#include "service/interfaces/data_aquisition_client.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace service::interfaces {

namespace {

// The noreturn attribute matters for the operations below that return a value: they have no return
// statement, and it tells the compiler that control never reaches their closing brace. If this
// function ever returned, those operations would have undefined behaviour.
[[noreturn]] void none() { throw std::runtime_error("data access: no platform connected"); }

}  // namespace

void DataAquisitionClient::BatchCommand(const Ctx&, const std::string&, const Json&, Json*) { none(); }
void DataAquisitionClient::ChangeCommand(const Ctx&, const std::string&, const std::string&, const Json&, Json*) {
  none();
}
// No Json is built here; the exception leaves before a return value exists.
Json DataAquisitionClient::DataSourceProxy(const Ctx&, const std::string&, const std::string&, const Json&) {
  none();
}
void DataAquisitionClient::Delete(const Ctx&, const std::string&, const std::string&, const std::string&, Json*) {
  none();
}
void DataAquisitionClient::DeleteData(const Ctx&, const std::string&, const std::string&, const std::string&,
                                      Json*) {
  none();
}
void DataAquisitionClient::DeleteManyData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) {
  none();
}
// Fails for every table name. The implementation over the platform client differs: there an
// unlisted name yields empty bytes without an error.
std::string DataAquisitionClient::Get(const Ctx&, const std::string&, const std::string&, const std::string&,
                                      Json*) {
  none();
}
std::string DataAquisitionClient::GetData(const Ctx&, const std::string&, const std::string&, const std::string&,
                                          Json*) {
  none();
}
void DataAquisitionClient::GetPermissionFilter(const Ctx&, const std::string&, const std::string&,
                                               const std::string&, Json*) {
  none();
}
std::string DataAquisitionClient::GetWarn(const Ctx&, const std::string&, const std::string&, const std::string&,
                                          Json*) {
  none();
}
void DataAquisitionClient::Post(const Ctx&, const std::string&, const std::string&, const Json&, Json*) { none(); }
void DataAquisitionClient::PostData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) {
  none();
}
// Throws instead of returning 0, so a missing override cannot be mistaken for a query that matched
// nothing.
std::int64_t DataAquisitionClient::Query(const Ctx&, const std::string&, const std::string&, const Json&, Json*) {
  none();
}
// Takes result by reference, unlike its neighbours, so here there is no null case for an override
// to handle.
void DataAquisitionClient::QueryData(const Ctx&, const std::string&, const std::string&, const Json&, Json&) {
  none();
}
std::int64_t DataAquisitionClient::QueryWarn(const Ctx&, const std::string&, const std::string&, const std::string&,
                                             const Json&, Json*) {
  none();
}
void DataAquisitionClient::Replace(const Ctx&, const std::string&, const std::string&, const std::string&,
                                   const Json&, Json*) {
  none();
}
void DataAquisitionClient::ReplaceData(const Ctx&, const std::string&, const std::string&, const std::string&,
                                       const Json&, Json*) {
  none();
}
void DataAquisitionClient::SaveManyData(const Ctx&, const std::string&, const std::string&, const Json&, Json*) {
  none();
}
void DataAquisitionClient::Update(const Ctx&, const std::string&, const std::string&, const std::string&,
                                  const Json&, Json*) {
  none();
}
void DataAquisitionClient::UpdateData(const Ctx&, const std::string&, const std::string&, const std::string&,
                                      const Json&, Json*) {
  none();
}
void DataAquisitionClient::UpdateManyData(const Ctx&, const std::string&, const std::string&, const Json&,
                                          const Json&, Json*) {
  none();
}

}  // namespace service::interfaces
