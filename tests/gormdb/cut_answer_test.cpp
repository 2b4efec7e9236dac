// A connection that ends part of the way into the server's answer (a peer
// between client and server cuts it): a read so cut is an error, never a
// shorter result; a write so cut whose work stands without anything more
// from the client (a statement on its own, a COMMIT) may have been applied,
// and says so; a cut inside a transaction was rolled back with it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/tcp_proxy.h"

namespace gormdb_test {
namespace {

using service::context::Background;

// The test server through a cutting peer: `cut` is the client through it,
// `db_` the client straight to the server.
class CutAnswer : public OnServer {
 protected:
  void SetUp() override {
    OnServer::SetUp();
    if (server_ == nullptr) return;
    proxy_ = std::make_unique<support::TcpProxy>(server_->host, server_->port);
    cut_ = gormdb::NewDB(Section(Via(*server_, proxy_->Port())));
  }
  bool Mariadb() const { return std::string(GetParam()) == "mariadb"; }

  std::unique_ptr<support::TcpProxy> proxy_;
  std::unique_ptr<gormdb::gormdb> cut_;
};

TEST_P(CutAnswer, AReadCutMidAnswerIsAnError) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<gormdb::Param> params;
    std::string marker;  // what only the request to cut holds
  };
  const std::vector<Case> cases = {
      {"plain statement", "SELECT REPEAT('x', 200000) AS cut_plain", {}, "cut_plain"},
      {"statement with a value", "SELECT REPEAT('x', 200000) AS v, ? AS m", {std::string("cut_bound")}, "cut_bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gormdb::Rows whole = cut_->DB().Query(Background(), c.sql, c.params);
    ASSERT_EQ(whole.Values.size(), 1u);
    ASSERT_EQ(whole.Values[0][0]->size(), 200000u);

    const int cuts = proxy_->Cuts();
    proxy_->CutAnswer(c.marker, 3000);
    std::string error;
    try {
      const gormdb::Rows rows = cut_->DB().Query(Background(), c.sql, c.params);
      error = "none: " + std::to_string(rows.Values.size()) + " rows";
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(proxy_->Cuts(), cuts + 1) << "the answer was not cut";
    EXPECT_EQ(error.rfind("none", 0), std::string::npos) << "a read cut 3000 bytes into its answer succeeded: " << error;
    EXPECT_EQ(cut_->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1") << "the client did not recover";
  }
}

// The row each write inserts is in SQL exactly when the server applied it;
// the client then cannot tell, and says OutcomeUnknown, wherever nothing
// more of the client's was needed to apply it.
TEST_P(CutAnswer, AWriteCutOneByteIntoItsAnswerIsUnknownWhereItStands) {
  const std::string project = Project("cut");
  ASSERT_NO_THROW(db_->CreateDB(project));
  const std::string table = gormdb::TableRef(db_->DB().Dialector(), project, "t");
  db_->DB().Exec(Background(), "CREATE TABLE " + table + " (id VARCHAR(64) PRIMARY KEY, v VARCHAR(64))");
  const std::string insert = "INSERT INTO " + table + " (id, v) VALUES (?, ?)";

  struct Case {
    const char* name;
    std::string marker;  // what only the request to cut holds
    std::string sql;
    bool in_transaction;
    bool applied;  // the row is in SQL; then the outcome is unknown
  };
  const std::string begin = Mariadb() ? "START TRANSACTION" : "BEGIN";
  const std::vector<Case> cases = {
      {"statement on its own", "cut_alone", insert, false, true},
      // MariaDB prepares it first, in a request of its own; PostgreSQL runs
      // it in the same.
      {"statement cut in its preparation", "cut_prepare", insert + " /* cut_prepare */", false, !Mariadb()},
      {"COMMIT", "COMMIT", insert, true, true},
      {"BEGIN", begin, insert, true, false},
      {"statement in a transaction", "cut_in_tx", insert, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "row" + std::to_string(++n);
    const std::string value = c.marker.rfind("cut_", 0) == 0 ? c.marker : "v";
    const int cuts = proxy_->Cuts();
    proxy_->CutAnswer(c.marker, 1);
    bool unknown = false;
    std::string error = "none";
    try {
      if (c.in_transaction) {
        cut_->DB().Transaction(Background(), [&](const gormdb::Handle& tx) { tx.Exec(Background(), c.sql, {id, value}); });
      } else {
        cut_->DB().Exec(Background(), c.sql, {id, value});
      }
    } catch (const std::exception& e) {
      error = e.what();
      unknown = service::errors::As<gormdb::OutcomeUnknown>(e) != nullptr;
    }
    ASSERT_EQ(proxy_->Cuts(), cuts + 1) << "the answer was not cut";
    EXPECT_NE(error, "none");
    const auto found = db_->DB().Query(Background(), "SELECT v FROM " + table + " WHERE id = ?", {id});
    EXPECT_EQ(found.Values.size(), c.applied ? 1u : 0u) << "the row is not where the server left it";
    EXPECT_EQ(unknown, c.applied) << error;
    EXPECT_EQ(cut_->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1") << "the client did not recover";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, CutAnswer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
