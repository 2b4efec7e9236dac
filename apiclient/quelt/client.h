// The connection holder of the project-management service ("quelt"): it
// connects on the first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "quelt/quelt.stubs.h"

namespace apiclient::quelt {

inline constexpr const char* kServiceName = "quelt";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::quelt::ProjectServiceClient GetProjectServiceClient() { return Get<::quelt::ProjectServiceClient>(); }
  ::quelt::UserServiceClient GetUserServiceClient() { return Get<::quelt::UserServiceClient>(); }
  ::quelt::SettingServiceClient GetSettingServiceClient() { return Get<::quelt::SettingServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::quelt
