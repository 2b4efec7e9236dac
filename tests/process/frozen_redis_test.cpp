// The service binary on a Redis that stops answering (every process of it
// stopped with SIGSTOP), with forty "lock" sessions sending commands: no
// session ends and no lock changes hands, each command is refused with its
// error frame and done when sent again once Redis answers, and new clients
// are answered meanwhile: "time" at once, the others (refused, since their
// token cannot be checked) within 3 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/init/auther/auther.h"
#include "service/json/json.h"
#include "service/json/value.h"
#include "service/pkg/auth/auther.h"
#include "service/redisdb/client.h"
#include "tests/support/frozen.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"
#include "tests/support/service_process.h"
#include "tests/ws/fixture.h"

namespace {

using namespace std::chrono_literals;
using service::context::Background;
using service::json::Value;
using tests::support::ServiceProcess;
using tests::support::ServiceProcessOptions;
using tests::ws::Bearer;
using tests::ws::Target;
using tests::ws::WsClient;
using Clock = std::chrono::steady_clock;

constexpr char kKeepAlive[] = "client send keeplive message!";
const std::string kUnchecked = "当前用户的令牌未能及时检查,指令未执行,请重试:";

std::string Cmd(const std::string& op, const std::string& doc) {
  return service::json::Marshal(Value{{"type", "lock"}, {"data", {{"docId", doc}, {"op", op}}}});
}

bool Unchecked(const Value& frame) {
  return frame.contains("error") && frame["message"].is_string() &&
         frame["message"].get<std::string>().starts_with(kUnchecked);
}

// The next frame but the administrator check's: no platform runs here, so
// the check fails and the session goes on as a user who is no administrator.
Value Next(WsClient& c) {
  for (;;) {
    Value v = c.ReadJSON();
    if (!v.is_object() || v.value("error", "") != "user" ||
        !v.value("message", "").starts_with("获取当前用户登录信息失败")) {
      return v;
    }
  }
}

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

TEST(FrozenRedis, FortyLockSessionsKeepTheirLocksAndNewClientsAreAnswered) {
  for (auto accessor : {&tests::support::Mosquitto, &tests::support::Etcd, &tests::support::Postgres}) {
    const auto found = tests::support::Lookup(accessor);
    if (found.info == nullptr) VESPRIN_SKIP_OR_FAIL(found.reason);
  }
  VESPRIN_OWN_SERVER(redis, "redis");
  ServiceProcessOptions o;
  o.ServerName = "frozen-redis-" + std::to_string(getpid());
  o.Redis = &redis->Info();
  o.LogLevel = 3;
  o.ConfigPatch = R"({"App":{"Root":{"UserName":"admin"}}})";
  ServiceProcess service(o);
  service.Start();

  service::redisdb::Redis rc;
  rc.Addrs = {redis->Info().Address()};
  auto client = service::redisdb::NewRedisDB(rc);
  service::config::JWTAuth jc;
  jc.Enable = true;
  jc.SigningMethod = "HS512";
  jc.SigningKey = o.SigningKey;
  jc.Expired = 3600;
  auto auth = service::init::auther::NewAuth(*client, jc);
  const std::string project = "frozen";
  auto token = [&](const std::string& user) {
    return Bearer(
        auth->GenerateToken(Background(), service::pkg::auth::Custom{"project"}, project, user)->GetAccessToken());
  };

  // Twenty documents, each with its holder, who locks it, and a watcher.
  constexpr int kDocs = 20;
  struct Pair {
    std::string doc;
    std::unique_ptr<WsClient> holder, watcher;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < kDocs; ++i) {
    Pair p;
    p.doc = "d" + std::to_string(i);
    const std::string query = R"({"docId":")" + p.doc + R"(","op":"query"})";
    p.holder =
        std::make_unique<WsClient>(service.HttpPort(), Target("lock", project, token("h" + std::to_string(i)), query));
    ASSERT_EQ(Next(*p.holder)["data"]["docId"], p.doc);
    p.watcher =
        std::make_unique<WsClient>(service.HttpPort(), Target("lock", project, token("w" + std::to_string(i)), query));
    ASSERT_EQ(Next(*p.watcher)["data"]["docId"], p.doc);
    p.holder->Send(Cmd("lock", p.doc));
    ASSERT_EQ(Next(*p.holder)["data"]["lock"], true);
    ASSERT_EQ(Next(*p.watcher)["data"]["lock"], true);
    pairs.push_back(std::move(p));
  }
  const std::string admin = token("admin");
  const std::string newcomer = token("newcomer");

  {
    tests::support::Frozen frozen(redis->Pid());
    const auto frozen_at = Clock::now();
    // Every session sends a keep-alive and a command (the holders would
    // unlock, the watchers lock), and gets the command's refusal.
    auto send_all = [&] {
      for (Pair& p : pairs) {
        p.holder->Send(kKeepAlive);
        p.holder->Send(Cmd("unlock", p.doc));
        p.watcher->Send(kKeepAlive);
        p.watcher->Send(Cmd("lock", p.doc));
      }
    };
    auto refused_all = [&] {
      for (Pair& p : pairs) {
        for (auto [c, op] : {std::pair{p.holder.get(), "unlock"}, std::pair{p.watcher.get(), "lock"}}) {
          const Value refused = Next(*c);
          EXPECT_TRUE(Unchecked(refused)) << p.doc << ": " << refused.dump();
          EXPECT_EQ(refused["error"], op) << refused.dump();
        }
      }
    };
    send_all();
    const auto sent = Clock::now();
    refused_all();
    std::cout << "the forty refusals within " << Ms(Clock::now() - sent).count() << " ms\n";

    // New clients while the forty send again: "time" needs no Redis; the
    // others' tokens cannot be checked, so their answer is the refusal.
    send_all();
    const auto opened = Clock::now();
    WsClient time(service.HttpPort(), "/core/ws/time");
    std::string text;
    ASSERT_EQ(time.Read(text, 10s), WsClient::Got::kFrame);
    const auto time_took = Clock::now() - opened;
    std::cout << "time: first frame after " << Ms(time_took).count() << " ms\n";
    EXPECT_LT(time_took, 2s) << "the time client waited for the workers";
    struct Newcomer {
      const char* kind;
      std::string token, query;
    };
    const std::vector<Newcomer> newcomers = {
        {"report", admin, ""},
        {"data", admin, R"({"all":true})"},
        {"lock", newcomer, R"({"docId":"elsewhere","op":"query"})"},
    };
    for (const Newcomer& n : newcomers) {
      const auto start = Clock::now();
      bool answered = false;
      try {
        WsClient c(service.HttpPort(), Target(n.kind, project, n.token, n.query));
        answered = c.Read(text, 10s) != WsClient::Got::kNothing;
      } catch (const std::runtime_error&) {
        answered = true;  // refused at the upgrade
      }
      const auto took = Clock::now() - start;
      std::cout << n.kind << ": answered after " << Ms(took).count() << " ms\n";
      EXPECT_TRUE(answered) << n.kind;
      EXPECT_LT(took, 4s) << n.kind << " waited for the frozen store";
    }
    refused_all();

    // Keep-alives once a second, as a client sends them, past the store's
    // own read time-out (10 s): no other wait ends a session either.
    while (Clock::now() - frozen_at < 12s) {
      for (Pair& p : pairs) {
        p.holder->Send(kKeepAlive);
        p.watcher->Send(kKeepAlive);
      }
      std::this_thread::sleep_for(1s);
    }
  }

  // Every session outlived the freeze with its lock: the holders' unlock,
  // sent again until Redis answers, reaches the watchers as the first
  // change since.
  for (Pair& p : pairs) {
    Value unlocked;
    const auto until = Clock::now() + 20s;
    do {
      p.holder->Send(Cmd("unlock", p.doc));
      unlocked = Next(*p.holder);
    } while (Unchecked(unlocked) && Clock::now() < until);
    EXPECT_EQ(unlocked["data"]["lock"], false) << p.doc << ": " << unlocked.dump();
    EXPECT_EQ(unlocked["data"]["viewUsers"].size(), 2u) << p.doc << ": " << unlocked.dump();
    EXPECT_EQ(Next(*p.watcher), unlocked) << p.doc << ": the lock changed hands during the freeze";
  }
  EXPECT_EQ(service.Stop(), 0) << service.LogTail();
}

}  // namespace
