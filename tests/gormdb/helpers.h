// Shared by the SQL client's integration tests: the Gorm section for a test
// server, names unique per process, and the mapped error of a call.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/response_error.h"
#include "service/gormdb/gormdb.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"

namespace gormdb_test {

namespace gormdb = service::gormdb;
namespace support = tests::support;

// "postgres" for the PostgreSQL server, "mysql" for MariaDB.
inline gormdb::DBConfig Section(const support::ServerInfo& server) {
  gormdb::DBConfig c;
  c.LogLevel = 1;
  c.MaxOpenConns = 4;
  c.MaxIdleConns = 2;
  if (server.name == "postgres") {
    c.DBType = "postgres";
    c.Postgres = {server.host, server.port, server.user, server.password, server.database, "disable", false};
  } else {
    c.DBType = "mysql";
    c.MySQL = {server.host, server.port, server.user, server.password, server.database, "charset=utf8mb4"};
  }
  return c;
}

// The server as reached through a peer in front of it on loopback `port`
// (tests/support/tcp_proxy.h).
inline support::ServerInfo Via(const support::ServerInfo& server, int port) {
  support::ServerInfo via = server;
  via.host = "127.0.0.1";
  via.port = port;
  return via;
}

// Unique per test and process: the servers are shared by the whole run.
inline std::string Unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return "gt_" + prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The business code of what fn throws: 0 when it throws nothing or no
// ResponseError; the text goes to `text`.
inline int CodeOf(const std::function<void()>& fn, std::string* text = nullptr) {
  try {
    fn();
  } catch (const service::errors::ResponseError& e) {
    if (text != nullptr) *text = e.what();
    return e.Code;
  } catch (const std::exception& e) {
    if (text != nullptr) *text = e.what();
    return -1;
  }
  return 0;
}

// A client on the server the parameter names ("postgres" or "mariadb");
// the projects made with Project are dropped afterwards.
class OnServer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const support::ServerLookup found =
        support::Lookup(std::string(GetParam()) == "postgres" ? &support::Postgres : &support::Mariadb);
    if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);
    server_ = found.info;
    db_ = gormdb::NewDB(Section(*server_));
  }
  void TearDown() override {
    for (const std::string& p : projects_) {
      try {
        db_->DropDB(p);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping " << p << ": " << e.what();
      }
    }
  }
  std::string Project(const std::string& prefix) {
    projects_.push_back(Unique(prefix));
    return projects_.back();
  }

  const support::ServerInfo* server_ = nullptr;
  std::unique_ptr<gormdb::gormdb> db_;
  std::vector<std::string> projects_;
};

}  // namespace gormdb_test
