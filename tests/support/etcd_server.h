#pragma once

#include "tests/support/server.h"

namespace tests::support {

// A one-member etcd cluster; client and peer URLs on loopback. A fixed
// client port P puts the peer URL on P + 1.
class EtcdServer : public Server {
 public:
  explicit EtcdServer(ServerOptions options = {});

  int PeerPort() const { return peer_port_; }
  std::string Endpoint() const { return "http://" + Info().Address(); }

 private:
  void AssignPorts() override;
  std::vector<int> Ports() const override { return {Port(), peer_port_}; }
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;

  int peer_port_ = 0;
};

}  // namespace tests::support
