// A database server that stops answering with connections open (every one
// of its processes stopped, its backends too): statements, transactions and
// the dial of a new connection still end at their deadline, each one's, and
// the client works again once the server goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/gormdb/driver.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/frozen.h"
#include "tests/support/require.h"
#include "tests/support/tcp_proxy.h"

namespace gormdb_test {
namespace {

using service::context::Background;
using tests::support::Frozen;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string error;
  double seconds = 0;
  Clock::time_point ended;
  bool unknown = false;  // thrown as OutcomeUnknown
};

// Runs fn under a context with `deadline`: what it threw and how long it took.
Outcome Timed(std::chrono::seconds deadline, const std::function<void(const service::context::Context&)>& fn) {
  Outcome o;
  const auto start = Clock::now();
  auto [ctx, cancel] = Background().WithTimeout(deadline);
  try {
    fn(ctx);
    o.error = "none";
  } catch (const std::exception& e) {
    o.error = e.what();
    o.unknown = service::errors::As<gormdb::OutcomeUnknown>(e) != nullptr;
  }
  cancel();
  o.ended = Clock::now();
  o.seconds = std::chrono::duration<double>(o.ended - start).count();
  return o;
}

// Waits at most 60 s for a call on the frozen server; thaws it if the call
// is still waiting then, so that the test ends.
Outcome Await(std::future<Outcome>& running, Frozen& frozen, const std::string& what) {
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " was still waiting on the frozen server after 60 s";
    frozen.Thaw();
  }
  return running.get();
}

// The same for a call that freezes the server itself on its way; the
// server goes on once the call has ended.
Outcome Await(std::future<Outcome>& running, std::optional<Frozen>& frozen, const std::string& what) {
  if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " was still waiting on the frozen server after 60 s";
    if (frozen) frozen->Thaw();
  }
  Outcome o = running.get();
  EXPECT_TRUE(frozen.has_value()) << what << " never froze the server";
  frozen.reset();
  return o;
}

std::string Sleep(const std::string& kind, const std::string& seconds) {
  return (kind == "mariadb" ? "SELECT SLEEP(" : "SELECT pg_sleep(") + seconds + ")";
}

// `idle` connections opened and idle before the server stops.
void Warm(const gormdb::gormdb& db, const std::string& kind, int idle) {
  std::vector<std::future<void>> warm;
  for (int i = 0; i < idle; ++i) {
    warm.push_back(std::async(std::launch::async, [&] { db.DB().Query(Background(), Sleep(kind, "0.3")); }));
  }
  for (auto& w : warm) w.get();
}

// A server of the test's own (it is frozen) and the section for it.
class FrozenServer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    server_ = support::MakeServer(kind_);
    try {
      server_->Start();
    } catch (const support::ServerUnavailable& e) {
      VESPRIN_SKIP_OR_FAIL(e.what());
    }
  }
  void TearDown() override { server_->Stop(); }
  gormdb::DBConfig Config(int connections) const {
    gormdb::DBConfig c = Section(server_->Info());
    c.MaxOpenConns = connections;
    c.MaxIdleConns = connections;
    return c;
  }

  const std::string kind_ = GetParam();
  std::unique_ptr<support::Server> server_;
};

TEST_P(FrozenServer, StatementsEndAtTheirDeadlines) {
  const std::string& kind = kind_;
  const auto db = gormdb::NewDB(Config(3));
  // Three idle connections, open before the server stops: three statements
  // at once.
  Warm(*db, kind, 3);
  ASSERT_EQ(db->DB().ConnPool()->Stat().idle, 3u);

  Frozen frozen(server_->Pid());
  // Deadlines of 1, 2 and 3 s: one statement waiting on the frozen server
  // must not hold up the next one's.
  const std::string sleep = Sleep(kind, "10");
  std::vector<std::future<Outcome>> running;
  for (int i = 1; i <= 3; ++i) {
    running.push_back(std::async(std::launch::async, [&db, &sleep, i] {
      return Timed(std::chrono::seconds(i), [&](const auto& ctx) { db->DB().Query(ctx, sleep); });
    }));
  }
  for (int i = 0; i < 3; ++i) {
    const Outcome o = Await(running[i], frozen, "the statement with a " + std::to_string(i + 1) + " s deadline");
    EXPECT_EQ(o.error, "context deadline exceeded") << "deadline " << i + 1 << " s";
    std::cout << kind << ": statement with a " << i + 1 << " s deadline ended after " << o.seconds << " s\n";
  }
  frozen.Thaw();

  // The connections under the ended statements are not lent again.
  EXPECT_EQ(db->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
}

// A transaction on an idle connection (its BEGIN waits on the server) and a
// statement that needs a new connection (its dial waits): each ends within
// its deadline plus the interruption's grace, and the transaction's
// connection is not lent again.
TEST_P(FrozenServer, TransactionsAndNewConnectionsEndAtTheirDeadlines) {
  const std::string& kind = kind_;
  gormdb::DBConfig c = Config(2);
  const auto db = gormdb::NewDB(c);
  Warm(*db, kind, 2);
  ASSERT_EQ(db->DB().ConnPool()->Stat().idle, 2u);
  c.MaxIdleConns = 0;
  const auto dialling = gormdb::NewDB(c);  // keeps none: every statement dials
  ASSERT_EQ(dialling->DB().ConnPool()->Stat().open, 0u);

  Frozen frozen(server_->Pid());
  constexpr auto kDeadline = std::chrono::seconds(1);
  auto transaction = std::async(std::launch::async, [&] {
    return Timed(kDeadline, [&](const auto& ctx) {
      db->DB().Transaction(ctx, [&](const gormdb::Handle& tx) { tx.Exec(ctx, "SELECT 1"); });
    });
  });
  auto dial = std::async(std::launch::async, [&] {
    return Timed(kDeadline, [&](const auto& ctx) { dialling->DB().Query(ctx, "SELECT 1"); });
  });
  const Outcome t = Await(transaction, frozen, "the transaction");
  const Outcome d = Await(dial, frozen, "the statement on a new connection");
  // The deadline, the interruption's grace of 1 s, and a margin for a loaded machine.
  constexpr double kBound = 1 + 1 + 1.5;
  EXPECT_EQ(t.error, "context deadline exceeded");
  EXPECT_LT(t.seconds, kBound) << "the transaction waited past its deadline";
  EXPECT_EQ(d.error, "context deadline exceeded");
  EXPECT_LT(d.seconds, kBound) << "the dial waited past the statement's deadline";
  std::cout << kind << ": transaction with a 1 s deadline ended after " << t.seconds
            << " s, a statement dialling a connection after " << d.seconds << " s\n";
  EXPECT_EQ(db->DB().ConnPool()->Stat().idle, 1u) << "the transaction's connection went back to the pool";
  frozen.Thaw();

  EXPECT_EQ(dialling->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
  db->DB().Transaction(Background(), [](const gormdb::Handle& tx) {
    EXPECT_EQ(tx.Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
  });
}

// The transaction's form without a context of its own (no deadline of the
// transaction's): a statement of it cut by its own deadline
// ends the transaction then, its connection shut, never asked to roll back
// (the server may not answer: here it froze once the statement was cut, or
// before it).
TEST_P(FrozenServer, ATransactionWithoutAContextEndsWithItsCutStatement) {
  for (const bool frozen_first : {true, false}) {
    SCOPED_TRACE(frozen_first ? "frozen under the statement" : "frozen after the cut");
    const auto db = gormdb::NewDB(Config(1));
    Warm(*db, kind_, 1);
    std::optional<Frozen> frozen;
    auto transaction = std::async(std::launch::async, [&] {
      return Timed(std::chrono::seconds(1), [&](const auto& ctx) {
        db->DB().Transaction(Background(), [&](const gormdb::Handle& tx) {
          tx.Exec(ctx, "SELECT 1");
          if (frozen_first) frozen.emplace(server_->Pid());
          try {
            tx.Exec(ctx, Sleep(kind_, "5"));
          } catch (...) {
            if (!frozen) frozen.emplace(server_->Pid());
            throw;
          }
        });
      });
    });
    const Outcome o = Await(transaction, frozen, "the transaction");
    EXPECT_EQ(o.error, "context deadline exceeded");
    // The deadline, the interruption's grace of 1 s, and a margin for a loaded machine.
    EXPECT_LT(o.seconds, 1 + 1 + 1.5) << "the transaction waited for the server after its statement was cut";
    std::cout << kind_ << ": a transaction without a context, its statement cut at 1 s ("
              << (frozen_first ? "frozen under it" : "frozen after it") << "), ended after " << o.seconds << " s\n";
    EXPECT_EQ(db->DB().ConnPool()->Stat().idle, 0u) << "the cut transaction's connection went back to the pool";
    EXPECT_EQ(db->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
  }
}

// The same form on a server frozen before its BEGIN or its COMMIT: BEGIN
// waits no longer than the first statement's deadline, COMMIT (which has
// none to go by) one dial timeout; the COMMIT, sent to the server, may still
// be applied. The wait is measured from the freeze: freezing is the test's
// own work, and takes seconds on a loaded machine.
TEST_P(FrozenServer, ATransactionWithoutAContextBeginsAndCommitsWithinABound) {
  struct Case {
    const char* name;
    bool before_begin;
    double bound;  // seconds: the wait's bound, the interruption's grace and a margin for a loaded machine
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"frozen before BEGIN", true, 1 + 1 + 3, false},
      {"frozen before COMMIT", false, gormdb::kDialTimeoutSeconds + 1 + 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = gormdb::NewDB(Config(1));
    Warm(*db, kind_, 1);
    std::optional<Frozen> frozen;
    std::optional<Clock::time_point> frozen_at;
    if (c.before_begin) frozen.emplace(server_->Pid());
    auto transaction = std::async(std::launch::async, [&] {
      return Timed(std::chrono::seconds(1), [&](const auto& ctx) {
        db->DB().Transaction(Background(), [&](const gormdb::Handle& tx) {
          tx.Exec(ctx, "SELECT 1");
          if (!frozen) {
            frozen.emplace(server_->Pid());
            frozen_at = Clock::now();
          }
        });
      });
    });
    const Outcome o = Await(transaction, frozen, "the transaction");
    const double waited = frozen_at ? std::chrono::duration<double>(o.ended - *frozen_at).count() : o.seconds;
    EXPECT_EQ(o.error, "context deadline exceeded");
    EXPECT_EQ(o.unknown, c.unknown);
    EXPECT_LT(waited, c.bound) << "the transaction waited on the frozen server past its bound";
    std::cout << kind_ << ": a transaction without a context, " << c.name << ", ended after " << o.seconds
              << " s, " << waited << " s after the freeze\n";
    EXPECT_EQ(db->DB().ConnPool()->Stat().idle, 0u) << "the cut transaction's connection went back to the pool";
    EXPECT_EQ(db->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
  }
}

// Making a project's storage, which no caller gives a context, on a frozen
// server: one dial timeout bounds it, as it bounds COMMIT without one.
TEST_P(FrozenServer, MakingStorageWithoutAContextEndsWithinTheDialTimeout) {
  const auto db = gormdb::NewDB(Config(1));
  Warm(*db, kind_, 1);
  Frozen frozen(server_->Pid());
  auto making = std::async(std::launch::async, [&] {
    return Timed(std::chrono::seconds(60), [&](const auto&) { db->CreateDB(Unique("frozen_storage")); });
  });
  const Outcome o = Await(making, frozen, "making the storage");
  frozen.Thaw();
  EXPECT_NE(o.error, "none");
  EXPECT_LT(o.seconds, gormdb::kDialTimeoutSeconds + 1 + 3) << "the statement waited on the frozen server past its bound";
  std::cout << kind_ << ": making a project's storage on a frozen server ended after " << o.seconds << " s\n";
}

// A dial without a caller's deadline (the open's, which pings), through a
// peer that answers a byte a second: the dial timeout (10 s) bounds the
// log-in as a whole.
TEST_P(FrozenServer, ADialThroughASlowPeerEndsWithinTheDialTimeout) {
  support::TcpProxy proxy(server_->Info().host, server_->Info().port);
  proxy.Pace(1);
  const gormdb::DBConfig c = Section(Via(server_->Info(), proxy.Port()));
  auto dial = std::async(std::launch::async, [&] {
    return Timed(std::chrono::seconds(600), [&](const auto&) { gormdb::NewDB(c); });
  });
  if (dial.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the dial was still under way after 60 s";
  }
  const Outcome o = dial.get();
  std::cout << kind_ << ": a dial through a peer sending a byte a second ended after " << o.seconds << " s: "
            << o.error << "\n";
  EXPECT_NE(o.error, "none");
  EXPECT_LT(o.seconds, gormdb::kDialTimeoutSeconds + 3) << "the dial timeout did not bound the log-in";
}

// Which cut writes the server may still apply: a statement of its own or a
// COMMIT that was on the server; not a dial, a BEGIN, or a statement of a
// transaction (the transaction's connection is shut, so the server rolls it
// back).
TEST_P(FrozenServer, OnlyWritesCutOnTheServerMayBeWritten) {
  using Freeze = std::function<void()>;
  struct Case {
    const char* name;
    int idle;
    std::function<void(const gormdb::Handle&, const service::context::Context&, const Freeze&)> run;
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"statement", 1,
       [](const auto& db, const auto& ctx, const Freeze& freeze) {
         freeze();
         db.Exec(ctx, "SELECT 1");
       },
       true},
      {"dial", 0,
       [](const auto& db, const auto& ctx, const Freeze& freeze) {
         freeze();
         db.Exec(ctx, "SELECT 1");
       },
       false},
      {"begin", 1,
       [](const auto& db, const auto& ctx, const Freeze& freeze) {
         freeze();
         db.Transaction(ctx, [&](const gormdb::Handle& tx) { tx.Exec(ctx, "SELECT 1"); });
       },
       false},
      {"statement in a transaction", 1,
       [](const auto& db, const auto& ctx, const Freeze& freeze) {
         db.Transaction(ctx, [&](const gormdb::Handle& tx) {
           freeze();
           tx.Exec(ctx, "SELECT 1");
         });
       },
       false},
      {"commit", 1,
       [](const auto& db, const auto& ctx, const Freeze& freeze) {
         db.Transaction(ctx, [&](const gormdb::Handle& tx) {
           tx.Exec(ctx, "SELECT 1");
           freeze();
         });
       },
       true},
  };
  for (const Case& c : cases) {
    gormdb::DBConfig config = Config(1);
    config.MaxIdleConns = c.idle;
    const auto db = gormdb::NewDB(config);
    Warm(*db, kind_, c.idle);
    std::optional<Frozen> frozen;
    const Outcome o = Timed(std::chrono::seconds(1), [&](const auto& ctx) {
      c.run(db->DB(), ctx, [&] { frozen.emplace(server_->Pid()); });
    });
    ASSERT_TRUE(frozen.has_value()) << c.name;
    frozen.reset();
    EXPECT_EQ(o.error, "context deadline exceeded") << c.name;
    EXPECT_EQ(o.unknown, c.unknown) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FrozenServer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
