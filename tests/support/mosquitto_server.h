#pragma once

#include "tests/support/server.h"

namespace tests::support {

// A mosquitto MQTT broker with anonymous access on loopback.
class MosquittoServer : public Server {
 public:
  explicit MosquittoServer(ServerOptions options = {});

 private:
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;
};

}  // namespace tests::support
