#pragma once

#include "tests/support/server.h"

namespace tests::support {

// redis-server without persistence unless given a data folder.
class RedisServer : public Server {
 public:
  explicit RedisServer(ServerOptions options = {});

 private:
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;
};

}  // namespace tests::support
