// The connection holder of the flow service ("flow"): it connects on the
// first getter call.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "flow/flow.stubs.h"

namespace apiclient::flow {

inline constexpr const char* kServiceName = "flow";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::flow::FlowTaskServiceClient GetFlowTaskServiceClient() { return Get<::flow::FlowTaskServiceClient>(); }
  ::flow::FlowServiceClient GetFlowServiceClient() { return Get<::flow::FlowServiceClient>(); }
  ::flow::FlowTriggerRecordServiceClient GetFlowTriggerRecordServiceClient() {
    return Get<::flow::FlowTriggerRecordServiceClient>();
  }
};

// Connects nothing and cannot fail; the destructor is the clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  return std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
}

}  // namespace apiclient::flow
