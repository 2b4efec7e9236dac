// Failures: start-up PING, a server that goes away or stops answering, a pool
// that is all lent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/redisdb/helpers.h"
#include "tests/support/net.h"
#include "tests/support/require.h"

namespace redisdb_test {
namespace {

using namespace std::chrono_literals;
using service::context::Background;

constexpr std::string_view kPingError = "Redis客户端Ping错误: ";

std::string StartError(const redisdb::Redis& config) {
  try {
    redisdb::NewRedisDB(config);
  } catch (const redisdb::Nil&) {
    return "Nil";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(FailureTest, PingFailureStopsStartUp) {
  std::string dead = "127.0.0.1:" + std::to_string(support::FreePort());
  struct Case {
    const char* name;
    redisdb::Redis config;
    const char* cause;  // part of the text after the prefix
  };
  const Case cases[] = {
      {"refused", Section("", {dead}), "connection refused"},
      {"cluster refused", Section("cluster", {dead, dead}), "connection refused"},
      {"no address", Section("", {}), "Addrs"},
      {"cluster no address", Section("CLUSTER", {}), "no nodes"},
      {"bad address", Section("", {"localhost"}), "missing port"},
  };
  for (const Case& c : cases) {
    std::string error = StartError(c.config);
    EXPECT_TRUE(error.starts_with(kPingError)) << c.name << ": " << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << c.name << ": " << error;
  }
}

TEST(FailureTest, WrongPasswordStopsStartUp) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  redisdb::Redis config = Section("", {server.Address()});
  config.Password = "not-the-password";
  std::string error = StartError(config);
  EXPECT_TRUE(error.starts_with(std::string(kPingError) + "ERR") ||
              error.starts_with(std::string(kPingError) + "WRONGPASS"))
      << error;
  EXPECT_EQ(error.find("not-the-password"), std::string::npos) << "the password is not in the text";
}

TEST(FailureTest, DeadServerFailsAtOnceAndANewOneIsUsed) {
  support::ServerOptions options;
  options.port = support::FreePort();
  auto server = support::MakeServer("redis", options);
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  auto client = redisdb::NewRedisDB(Section("", {server->Info().Address()}, 1));
  const auto& ctx = Background();
  client->Set(ctx, "k", "v", 0s);
  ASSERT_TRUE(server->Stop());

  // Broken and refused connections fail the call; none is reused.
  for (int i = 0; i < 3; ++i) {
    try {
      client->Get(ctx, "k");
      ADD_FAILURE() << "a stopped server answered";
    } catch (const redisdb::Nil&) {
      ADD_FAILURE() << "a failure reads as a missing key";
    } catch (const redisdb::ServerError& e) {
      ADD_FAILURE() << "a failure reads as a server reply: " << e.what();
    } catch (const std::runtime_error& e) {
      std::string text = e.what();
      EXPECT_TRUE(text.starts_with("dial tcp ") || text.starts_with("read tcp ") || text.starts_with("write tcp "))
          << text;
    }
  }
  // The same port again: a new, empty server.
  server->Start();
  EXPECT_THROW(client->Get(ctx, "k"), redisdb::Nil);
  client->Set(ctx, "k", "again", 0s);
  EXPECT_EQ(client->Get(ctx, "k"), "again");

  // A server that goes away under a pooled connection: dropped and replaced.
  server->Stop();
  server->Start();
  EXPECT_THROW(client->Get(ctx, "k"), redisdb::Nil);
}

// After a restart of the server, the commands that may not be sent twice
// (an increment, HSETNX, a transaction) answer at their first call: the
// pooled connections the old server closed are found closed before use.
TEST(FailureTest, CommandsNotSentTwiceAnswerAtOnceAfterARestart) {
  support::ServerOptions options;
  options.port = support::FreePort();
  auto server = support::MakeServer("redis", options);
  if (const std::string failure = support::StartOwn(*server); !failure.empty()) VESPRIN_SKIP_OR_FAIL(failure);
  auto client = redisdb::NewRedisDB(Section("", {server->Info().Address()}, 4));
  const auto& ctx = Background();
  const std::function<void()> calls[] = {
      [&] { EXPECT_EQ(client->Do(ctx, {"INCR", "n"}).integer, 1); },
      [&] { EXPECT_TRUE(client->HSetNX(ctx, "h", "f", "v")); },
      [&] {
        redisdb::Pipeline tx = client->TxPipeline();
        auto incr = tx.Do({"INCRBY", "m", "2"});
        tx.Exec(ctx);
        EXPECT_EQ(incr.Val().integer, 2);
      },
  };
  for (const auto& call : calls) {
    // Every pooled connection is one the old server had.
    std::vector<std::thread> warm;
    for (int i = 0; i < 4; ++i) {
      warm.emplace_back([&] {
        try {
          client->Do(ctx, {"BLPOP", "nothing", "0.05"});
        } catch (const std::exception&) {
          // nothing came (Nil), as meant; or a connection the last restart closed
        }
      });
    }
    for (auto& t : warm) t.join();
    ASSERT_TRUE(server->Stop());
    server->Start();
    try {
      call();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed on a connection the old server closed: " << e.what();
    }
  }
}

// A server that accepts and never answers (stopped with SIGSTOP) fails a
// call at the call's deadline, on a pooled connection and on a new one whose
// log-in (AUTH) it never answers either.
TEST(FailureTest, AStoppedServerFailsACallAtItsDeadlineLogInIncluded) {
  auto server = support::MakeServer("redis");
  try {
    server->Start();
  } catch (const support::ServerUnavailable& e) {
    VESPRIN_SKIP_OR_FAIL(e.what());
  }
  const std::string addr = server->Info().Address();
  redisdb::NewRedisDB(Section("", {addr}))->Do(Background(), {"CONFIG", "SET", "requirepass", "frozen-pw"});
  redisdb::Redis config = Section("", {addr}, 1);
  config.Password = "frozen-pw";
  auto client = redisdb::NewRedisDB(config);
  client->Set(Background(), "k", "v", 0s);

  ASSERT_EQ(kill(server->Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server->Pid()};
  // The first call breaks the pooled connection; the second dials a new one.
  for (const char* connection : {"pooled", "new"}) {
    SCOPED_TRACE(connection);
    auto call = std::async(std::launch::async, [&]() -> std::string {
      auto [ctx, cancel] = Background().WithTimeout(200ms);
      try {
        client->Get(ctx, "k");
      } catch (const std::exception& e) {
        cancel();
        return e.what();
      }
      cancel();
      return "answered";
    });
    // Far above the deadline, far below the client's own 10 s time-outs.
    ASSERT_EQ(call.wait_for(3s), std::future_status::ready) << "the call outlived its deadline by seconds";
    const std::string error = call.get();
    EXPECT_NE(error, "answered");
    EXPECT_TRUE(error.find("i/o timeout") != std::string::npos || error == "context deadline exceeded") << error;
  }
}

TEST(FailureTest, WaitForAConnectionIsBounded) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto client = redisdb::NewRedisDB(Section("", {server.Address()}, 1));
  auto other = redisdb::NewRedisDB(Section("", {server.Address()}));
  std::string list = Unique("blocked");
  std::string popped;
  std::jthread holder([&] {
    // Holds the only connection until the list gets an element.
    popped = client->Do(Background(), {"BLPOP", list, "30"}).elements.at(1).text;
  });
  // Wait until the holder is blocked on the server.
  for (auto until = std::chrono::steady_clock::now() + 10s;;) {
    std::string clients = other->Do(Background(), {"CLIENT", "LIST"}).text;
    if (clients.find("cmd=blpop") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "BLPOP never started";
    std::this_thread::yield();
  }
  auto [ctx, cancel] = Background().WithTimeout(100ms);
  try {
    client->Get(ctx, list);
    ADD_FAILURE() << "a second borrower got the only connection";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  cancel();
  other->Do(Background(), {"RPUSH", list, "x"});
  holder.join();
  EXPECT_EQ(popped, "x");
  EXPECT_EQ(client->Exists(Background(), {list}), 0) << "the connection is lent again";
}

}  // namespace
}  // namespace redisdb_test
