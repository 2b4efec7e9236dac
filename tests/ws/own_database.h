// A fixture on a database server of the test's own (the parameter names it,
// "postgres" or "mariadb"), which the test may stop and start again on the
// same folder, port and login while the service runs.
#pragma once

#include <memory>

#include "tests/gormdb/helpers.h"
#include "tests/support/require.h"
#include "tests/support/server.h"
#include "tests/support/servers.h"

namespace tests::ws {

template <class Base = gormdb_test::OnServer>
class OwnDatabase : public Base {
 protected:
  void SetUp() override {
    own_ = support::MakeServer(this->GetParam());
    try {
      own_->Start();
    } catch (const support::ServerUnavailable& e) {
      VESPRIN_SKIP_OR_FAIL(e.what());
    }
    this->server_ = &own_->Info();
    this->db_ = service::gormdb::NewDB(gormdb_test::Section(*this->server_));
  }
  void TearDown() override {
    if (own_ && own_->Running()) Base::TearDown();  // else the folder goes with the server
  }
  std::unique_ptr<support::Server> own_;
};

}  // namespace tests::ws
