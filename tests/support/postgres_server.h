#pragma once

#include "tests/support/server.h"

namespace tests::support {

// PostgreSQL 15 run as the system user postgres when we are root. The
// superuser postgres logs in over the private unix socket only; the caller's
// login (password, CREATEDB) owns the caller's database.
class PostgresServer : public Server {
 public:
  explicit PostgresServer(ServerOptions options = {});

 private:
  void Initialize() override;
  std::vector<std::string> Arguments() override;
  bool Probe(std::string& error) override;
  void Configure() override;
};

}  // namespace tests::support
