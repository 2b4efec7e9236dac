#pragma once

#include "tests/support/server.h"

namespace tests::support {

// MariaDB run as the system user mysql when we are root, with no option
// files. The caller's login reaches every database over TCP and the socket.
class MariadbServer : public Server {
 public:
  explicit MariadbServer(ServerOptions options = {});

 private:
  void Initialize() override;
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;
  void Configure() override;

  std::vector<std::string> EngineOptions() const;
  std::filesystem::path InitFile() const { return dir_ / "init.sql"; }
};

}  // namespace tests::support
