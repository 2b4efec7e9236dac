// The connection holder of the warning service ("warning"): it connects on the
// first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "warning/warning.stubs.h"

namespace apiclient::warning {

inline constexpr const char* kServiceName = "warning";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::warning::WarnServiceClient GetWarnServiceClient() { return Get<::warning::WarnServiceClient>(); }
  ::warning::RuleServiceClient GetRuleServiceClient() { return Get<::warning::RuleServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::warning
