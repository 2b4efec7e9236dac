// The connection holder of the data service ("data-service"): it connects on
// the first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "dataService/ds.stubs.h"

namespace apiclient::dataservice {

inline constexpr const char* kServiceName = "data-service";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::dataService::DataServiceClient GetDataServiceClient() { return Get<::dataService::DataServiceClient>(); }
  ::dataService::DataGroupServiceClient GetDataGroupServiceClient() {
    return Get<::dataService::DataGroupServiceClient>();
  }
  ::dataService::DataInterfaceServiceClient GetDataInterfaceServiceClient() {
    return Get<::dataService::DataInterfaceServiceClient>();
  }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::dataservice
