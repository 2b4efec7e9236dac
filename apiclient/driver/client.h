// The connection holder of the driver service ("driver"): it connects on the
// first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "driver/driver.stubs.h"

namespace apiclient::driver {

inline constexpr const char* kServiceName = "driver";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::driver::DriverServiceClient GetDriverServiceClient() { return Get<::driver::DriverServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::driver
