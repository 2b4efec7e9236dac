// A database server that stops answering with connections open (every one
// of its processes stopped): statements still end at their deadline, each
// one's, and the client works again once the server goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/gormdb/helpers.h"
#include "tests/support/require.h"

namespace gormdb_test {
namespace {

using service::context::Background;
using Clock = std::chrono::steady_clock;

// Stops the server's process group (the server and its workers) for its
// life; goes on at the end, whatever the test did.
class Frozen {
 public:
  explicit Frozen(pid_t server) : group_(server) { ::kill(-group_, SIGSTOP); }
  ~Frozen() { Thaw(); }
  void Thaw() {
    if (group_ > 0) ::kill(-group_, SIGCONT);
    group_ = 0;
  }

 private:
  pid_t group_;
};

class FrozenServer : public ::testing::TestWithParam<const char*> {};

TEST_P(FrozenServer, StatementsEndAtTheirDeadlines) {
  const std::string kind = GetParam();
  std::unique_ptr<support::Server> server = support::MakeServer(kind);
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  gormdb::DBConfig c = Section(server->Info());
  c.MaxOpenConns = 3;
  c.MaxIdleConns = 3;
  const auto db = gormdb::NewDB(c);
  const auto sleep_for = [&](const std::string& seconds) {
    return (kind == "mariadb" ? "SELECT SLEEP(" : "SELECT pg_sleep(") + seconds + ")";
  };
  const std::string sleep = sleep_for("10");
  // Three idle connections, open before the server stops: three statements
  // at once.
  {
    std::vector<std::future<void>> warm;
    for (int i = 0; i < 3; ++i) {
      warm.push_back(std::async(std::launch::async, [&] { db->DB().Query(Background(), sleep_for("0.3")); }));
    }
    for (auto& w : warm) w.get();
  }
  ASSERT_EQ(db->DB().ConnPool()->Stat().idle, 3u);

  struct Outcome {
    std::string error;
    double seconds = 0;
  };
  Frozen frozen(server->Pid());
  // Deadlines of 1, 2 and 3 s: one statement waiting on the frozen server
  // must not hold up the next one's.
  std::vector<std::future<Outcome>> running;
  for (int i = 1; i <= 3; ++i) {
    running.push_back(std::async(std::launch::async, [&db, &sleep, i] {
      Outcome o;
      const auto start = Clock::now();
      auto [ctx, cancel] = Background().WithTimeout(std::chrono::seconds(i));
      try {
        db->DB().Query(ctx, sleep);
        o.error = "none";
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      cancel();
      o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return o;
    }));
  }
  for (int i = 0; i < 3; ++i) {
    if (running[i].wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the statement with a " << i + 1
                    << " s deadline was still waiting on the frozen server after 60 s";
      frozen.Thaw();
    }
    const Outcome o = running[i].get();
    EXPECT_EQ(o.error, "context deadline exceeded") << "deadline " << i + 1 << " s";
    std::cout << kind << ": statement with a " << i + 1 << " s deadline ended after " << o.seconds << " s\n";
  }
  frozen.Thaw();

  // The connections under the ended statements are not lent again.
  EXPECT_EQ(db->DB().Query(Background(), "SELECT 1").Values.at(0).at(0), "1");
  server->Stop();
}

INSTANTIATE_TEST_SUITE_P(Servers, FrozenServer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace gormdb_test
