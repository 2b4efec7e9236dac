// The connection holder of the flow engine ("flow-engine"): it connects on
// the first getter call. GetDataServiceClient is the EngineService stub; the
// ExtensionService has none.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "engine/engine.stubs.h"

namespace apiclient::engine {

inline constexpr const char* kServiceName = "flow-engine";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::engine::EngineServiceClient GetDataServiceClient() { return Get<::engine::EngineServiceClient>(); }
  ::engine::PluginServiceClient GetPluginServiceClient() { return Get<::engine::PluginServiceClient>(); }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::engine
