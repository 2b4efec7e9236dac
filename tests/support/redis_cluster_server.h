#pragma once

#include <array>

#include "tests/support/server.h"

namespace tests::support {

// Three redis-server masters on loopback made into one cluster (no
// replicas) with redis-cli --cluster create; ready once every node reports
// cluster_state:ok. Info() names the first node, a seed: clients learn the
// others from it. Keys are not persisted; the cluster layout (nodes.conf) is
// kept in a data folder, so a restart on it finds the same cluster.
class RedisClusterServer : public Server {
 public:
  static constexpr int kNodes = 3;

  explicit RedisClusterServer(ServerOptions options = {});
  ~RedisClusterServer() override;

  // "127.0.0.1:port" of every node, the seed first.
  std::vector<std::string> Addresses() const;

 private:
  void AssignPorts() override;
  std::vector<int> Ports() const override;
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;
  void Configure() override;
  bool StopOthers() noexcept override;

  std::vector<std::string> NodeArguments(int node);
  // Waits until `check` holds, bounded by the ready time-out.
  void WaitFor(const std::string& what, const std::function<bool(std::string&)>& check);

  std::array<int, kNodes> ports_{};
  std::array<int, kNodes> bus_ports_{};
  std::array<Process, kNodes> others_;  // nodes 1.. (node 0 is the base's process)
};

}  // namespace tests::support
