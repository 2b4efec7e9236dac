#pragma once

#include <filesystem>
#include <optional>

#include "tests/support/server.h"

namespace tests::support {

// A RabbitMQ broker on loopback with a node name, data, configuration,
// distribution port and port mapper (epmd) of its own, so it never meets
// another node on the machine. The login is the SQL servers' user and
// password; the database name is its virtual host. It starts slowly (some
// 20 s). A fixed port P puts the distribution on P + 1 and epmd on P + 2.
class RabbitmqServer : public Server {
 public:
  explicit RabbitmqServer(ServerOptions options = {});
  ~RabbitmqServer() override;

 private:
  void Initialize() override;
  void AssignPorts() override;
  std::vector<int> Ports() const override { return {Port(), dist_port_, epmd_port_}; }
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;
  bool StopOthers() noexcept override;

  void StartEpmd();

  int dist_port_ = 0;
  int epmd_port_ = 0;
  std::string server_program_;
  std::string epmd_program_;
  Process epmd_;
};

}  // namespace tests::support
