// The connection holder of the algorithm service ("algorithm"): it connects at
// once, REST client first, then gRPC.
#pragma once

#include <memory>

#include "apiclient/conn/holder.h"
#include "algorithm/algorithm.stubs.h"

namespace apiclient::algorithm {

inline constexpr const char* kServiceName = "algorithm";

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, const service::etcd::Registry& registry, conn::DialOption cred,
         conn::Middleware httpCred)
      : Holder(kServiceName, cfg, registry, std::move(cred), std::move(httpCred)) {}

  ::algorithm::AlgorithmServiceClient GetAlgorithmServiceClient() { return Get<::algorithm::AlgorithmServiceClient>(); }
};

// Makes the REST client, then the gRPC connection; throws the first failure
// ("rest error: %s" or "grpc.Dial error: %s"). The destructor is the
// clean-up.
inline std::shared_ptr<Client> NewClient(const config::Config& cfg, const service::etcd::Registry& registry,
                                         conn::DialOption cred, conn::Middleware httpCred) {
  auto client = std::make_shared<Client>(cfg, registry, std::move(cred), std::move(httpCred));
  client->createRestConn();
  client->createConn();
  return client;
}

}  // namespace apiclient::algorithm
