// The connection holder of the live service ("live"): it connects on the
// first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "live/live.stubs.h"

namespace apiclient::live {

inline constexpr const char* kServiceName = "live";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::live::LiveServiceClient GetLiveServiceClient() { return Get<::live::LiveServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::live
