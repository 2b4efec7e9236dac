// The warning statistics end to end: warnings and confirmations through
// mosquitto into two service instances, the documents in a real Redis, the
// counter variables and warning flags in a stand-in of the platform, the
// flags announced again on the broker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/warnings/warn_platform.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/json.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "service/redisdb/client.h"
#include "tests/support/frozen.h"
#include "tests/support/log_lines.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/servers.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/topic_listener.h"
#include "tests/ws/fixture.h"

namespace {

namespace api = app::api;
namespace json = service::json;
using namespace tests::ws;
using service::context::Background;
using namespace std::chrono_literals;

// The platform's side: variables and record updates, each call atomic on
// its own only (as the platform's are).
class FakeWarnPlatform : public api::WarnPlatform {
 public:
  json::Value GetSystemVariable(const service::context::Context&, const std::string& project,
                                const std::string& id) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = vars_.find(project + "/" + id);
    if (it == vars_.end()) throw std::runtime_error("系统变量不存在");
    return it->second;
  }
  void UpdateSystemVariable(const service::context::Context&, const std::string& project, const std::string& id,
                            const json::Value& value) override {
    std::lock_guard<std::mutex> lock(m_);
    vars_[project + "/" + id] = value;
    ++updates_[project + "/" + id];
    changed_.notify_all();
  }
  void UpdateTableData(const service::context::Context&, const std::string& project, const std::string& table,
                       const std::string& id, const json::Value& data) override {
    std::lock_guard<std::mutex> lock(m_);
    flags_.push_back(project + "/" + table + "/" + id + " " + json::Marshal(data));
    changed_.notify_all();
  }

  void Set(const std::string& project, const std::string& id, json::Value v) {
    std::lock_guard<std::mutex> lock(m_);
    vars_[project + "/" + id] = std::move(v);
  }
  json::Value Var(const std::string& project, const std::string& id) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = vars_.find(project + "/" + id);
    return it == vars_.end() ? json::Value() : it->second;
  }
  // Waits (bounded) until the variable has been written n times in all.
  bool WaitUpdates(const std::string& project, const std::string& id, int n) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, kWait, [&] { return updates_[project + "/" + id] >= n; });
  }
  bool WaitFlags(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, kWait, [&] { return flags_.size() >= n; });
  }
  int Updates(const std::string& project, const std::string& id) {
    std::lock_guard<std::mutex> lock(m_);
    return updates_[project + "/" + id];
  }
  std::vector<std::string> Flags() {
    std::lock_guard<std::mutex> lock(m_);
    return flags_;
  }
  // The project's variables with how often each was written, and its flag
  // changes in order, without the project's name.
  std::string Of(const std::string& project) {
    std::lock_guard<std::mutex> lock(m_);
    const std::string prefix = project + "/";
    std::string out;
    for (const auto& [id, value] : vars_) {
      if (id.starts_with(prefix))
        out += id.substr(prefix.size()) + "=" + json::Marshal(value) + "x" + std::to_string(updates_[id]) + " ";
    }
    for (const std::string& flag : flags_) {
      if (flag.starts_with(prefix)) out += flag.substr(prefix.size()) + "; ";
    }
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::map<std::string, json::Value> vars_;
  std::map<std::string, int> updates_;
  std::vector<std::string> flags_;
};

std::shared_ptr<FakeWarnPlatform> Platform() {
  static auto platform = std::make_shared<FakeWarnPlatform>();
  return platform;
}

Service& Instance() {
  static Service& s = []() -> Service& {
    api::WebsocketOptions options;
    options.WarnStats = Platform();
    return ForTheRun(std::make_unique<Service>("warn-stats", options));
  }();
  return s;
}

std::string Warning(const std::string& rule, const std::string& extra = "") {
  std::string w = R"({"table":{"id":"t1"},"tableData":{"id":"r1"},"level":"高","type":"A")";
  if (!rule.empty()) w += R"(,"ruleid":")" + rule + "\"";
  return w + extra + "}";
}

void EmptyDocuments(service::redisdb::Client& redis, const std::string& p) {
  for (const char* suffix : {"/warnDeviceCountMap", "/warnLevelDeviceCountMap", "/warnRuleIDDeviceCountMap"}) {
    redis.Set(Background(), p + suffix, "{}", std::chrono::seconds(600));
  }
}

// Waits (bounded) until no handler has held the project's statistics lock
// for 100 ms, so that a message handled twice would have shown, and nothing
// of the test still runs when the process exits.
void WaitQuiet(service::redisdb::Client& redis, const std::string& p) {
  int quiet = 0;
  for (int i = 0; i < 4000 && quiet < 20; ++i) {
    quiet = redis.Exists(Background(), {p + "/warnStatsLock"}) == 0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(quiet, 20) << "the statistics lock stayed held";
}

TEST(WarnStatistics, ARecordsWarningsRecoveriesAndConfirmations) {
  REQUIRE_SERVERS();
  auto& s = Instance();
  auto& store = s.Redis();
  auto platform = Platform();
  const std::string p = Unique("warn-stats");
  EmptyDocuments(store, p);
  for (const char* v : {"warnDeviceCount", "confirmCount", "processedCount"}) platform->Set(p, v, 0.0);
  platform->Set(p, "warnCount", 4.0);
  // What the flag changes announce.
  tests::support::TopicListener announced({"tabledata", p, "#"}, 4, Unique("warn-announcements"));

  s.Publish({"warning", p, "t1", "r1"}, Warning("k1"));
  ASSERT_TRUE(platform->WaitFlags(1)) << "the first warning set no flag";
  EXPECT_EQ(store.Get(Background(), p + "/warnDeviceCountMap"), R"({"t1@#$r1":true})");
  EXPECT_EQ(platform->Var(p, "warnDeviceCount"), 1);
  EXPECT_EQ(platform->Var(p, "warnCount"), 5);
  EXPECT_EQ(store.Get(Background(), p + "/warnLevelDeviceCountMap"),
            R"({"t1":{"low":{},"middle":{},"high":{"r1":{"confirm":1,"processed":1}}}})");
  EXPECT_EQ(json::Marshal(platform->Var(p, "t1warnstats")), R"({"中":0,"低":0,"高":1})");
  EXPECT_EQ(store.Get(Background(), p + "/warnRuleIDDeviceCountMap"), R"({"t1@#$r1":{"k1":true}})");
  EXPECT_EQ(platform->Flags().back(), p + "/t1/r1 {\"warnFlag\":true}");
  EXPECT_EQ(announced.Wait(1, kWait).at(0), "tabledata/" + p + "/t1/r1 {\"warnFlag\":true}");

  s.Publish({"warning", p, "t1", "r1"}, Warning("k2"));
  ASSERT_TRUE(platform->WaitUpdates(p, "t1warnstats", 2));
  s.Publish({"warning", p, "t1", "r1"}, Warning("k1", R"(,"status":"已确认")"));  // changes nothing
  s.Publish({"warning", p, "t1", "r1"}, Warning("k1", R"(,"recoveryTime":null)"));
  ASSERT_TRUE(platform->WaitUpdates(p, "t1warnstats", 3));
  EXPECT_EQ(platform->Var(p, "warnCount"), 6);
  EXPECT_EQ(json::Marshal(platform->Var(p, "t1warnstats")), R"({"中":0,"低":0,"高":0})");
  // The level write comes before the rule write: wait for the rule set.
  for (int i = 0; i < 2000 && store.Get(Background(), p + "/warnRuleIDDeviceCountMap") != R"({"t1@#$r1":{"k2":true}})";
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store.Get(Background(), p + "/warnRuleIDDeviceCountMap"), R"({"t1@#$r1":{"k2":true}})");
  EXPECT_EQ(platform->Flags().size(), 1u) << "a second rule or a partial recovery changed the flag";

  s.Publish({"warning", p, "t1", "r1"}, Warning("k2", R"(,"recoveryTime":"")"));
  ASSERT_TRUE(platform->WaitFlags(2));
  EXPECT_EQ(platform->Flags().back(), p + "/t1/r1 {\"warnFlag\":false}");
  EXPECT_EQ(store.Get(Background(), p + "/warnRuleIDDeviceCountMap"), "{}");
  EXPECT_EQ(announced.Wait(2, kWait).at(1), "tabledata/" + p + "/t1/r1 {\"warnFlag\":false}");

  // Confirmations: the counter never goes below 0; a wrong payload is dropped.
  s.Publish({"warning", p, "t1", "r2"}, R"({"table":{"id":"t1"},"tableData":{"id":"r2"},"level":"中"})");
  ASSERT_TRUE(platform->WaitUpdates(p, "t1warnstats", 4));
  s.Publish({"warnConfirmHandleDetail", p, "t1", "r2", "中"}, "\"已确认\"");
  s.Publish({"warnConfirmHandleDetail", p, "t1", "r2", "中"}, "已确认");
  ASSERT_TRUE(platform->WaitUpdates(p, "confirmCount", 1));
  ASSERT_TRUE(platform->WaitUpdates(p, "t1warnstats", 5));
  EXPECT_EQ(platform->Var(p, "confirmCount"), 0);
  EXPECT_EQ(store.Get(Background(), p + "/warnLevelDeviceCountMap"),
            R"({"t1":{"low":{},"middle":{"r2":{"processed":1}},"high":{}}})");
  s.Publish({"warnConfirmHandleDetail", p, "t1", "r2", "中"}, "已处理");
  ASSERT_TRUE(platform->WaitUpdates(p, "t1warnstats", 6));
  EXPECT_EQ(store.Get(Background(), p + "/warnLevelDeviceCountMap"), R"({"t1":{"low":{},"middle":{},"high":{}}})");
  EXPECT_EQ(platform->Var(p, "processedCount"), 0);
  WaitQuiet(store, p);
  EXPECT_EQ(platform->Updates(p, "confirmCount"), 1) << "the quoted payload was taken";
  EXPECT_EQ(platform->Var(p, "warnCount"), 7);
}

// What the process keeps of a project's statistics goes once the project's
// changes are made: new projects, one warning each, leave nothing behind.
TEST(WarnStatistics, NothingOfAProjectIsKeptOnceItsChangesAreMade) {
  REQUIRE_SERVERS();
  auto& s = Instance();
  auto& ws = dynamic_cast<api::WebsocketService&>(s.Websocket());
  auto platform = Platform();
  const std::size_t before = ws.WarnStatsProjects();
  std::vector<std::string> projects;
  for (int i = 0; i < 30; ++i) {
    projects.push_back(Unique("warn-kept"));
    EmptyDocuments(s.Redis(), projects.back());
    for (const char* v : {"warnDeviceCount", "confirmCount", "processedCount", "warnCount"}) {
      platform->Set(projects.back(), v, 0.0);
    }
    s.Publish({"warning", projects.back(), "t1", "r1"}, Warning("k1"));
  }
  for (const std::string& p : projects) ASSERT_TRUE(platform->WaitUpdates(p, "t1warnstats", 1)) << p;
  for (const std::string& p : projects) WaitQuiet(s.Redis(), p);
  std::size_t kept = ws.WarnStatsProjects();
  for (int i = 0; i < 200 && kept > before; ++i) {
    std::this_thread::sleep_for(10ms);
    kept = ws.WarnStatsProjects();
  }
  EXPECT_LE(kept, before) << "the statistics of projects done with are still kept";
}

// A record id holding the level separator is announced under that id; one
// the queue refuses (a wildcard) is logged, not lost without a word.
TEST(WarnStatistics, FlagsOfRecordIdsWithReservedCharactersAreAnnouncedOrLogged) {
  REQUIRE_SERVERS();
  auto& s = Instance();
  auto& w = dynamic_cast<api::WebsocketService&>(s.Websocket());
  auto platform = Platform();
  const std::string p = Unique("warn-ids");
  EmptyDocuments(s.Redis(), p);
  for (const char* v : {"warnCount", "warnDeviceCount", "confirmCount", "processedCount"}) platform->Set(p, v, 0.0);
  tests::support::TopicListener announced({"tabledata", p, "#"}, 4, Unique("warn-id-announcements"));
  const auto warning = [](const std::string& record) {
    return R"({"table":{"id":"t1"},"tableData":{"id":")" + record + R"("},"level":"高","type":"A","ruleid":"k1"})";
  };

  w.recWarnHandle(4, {"warning", p, "t1", "x/y"}, warning("x/y"));
  w.Calls().WaitIdle();  // the statistics run off the handler
  EXPECT_EQ(platform->Flags().back(), p + "/t1/x/y {\"warnFlag\":true}");
  EXPECT_EQ(announced.Wait(1, kWait).at(0), "tabledata/" + p + "/t1/x/y {\"warnFlag\":true}");

  const auto lines = tests::support::LogLinesOf([&] {
    w.recWarnHandle(4, {"warning", p, "t1", "a+b"}, warning("a+b"));
    w.Calls().WaitIdle();
  });
  EXPECT_EQ(platform->Flags().back(), p + "/t1/a+b {\"warnFlag\":true}");
  bool logged = false;
  for (const auto& line : lines) {
    logged = logged || (line["level"] == "WARN" && line["msg"].get<std::string>().find("a+b") != std::string::npos);
  }
  EXPECT_TRUE(logged) << "the refused announcement left no log line";
  WaitQuiet(s.Redis(), p);
}

// A record id that is no valid UTF-8 (a Kafka key, an AMQP routing key: any
// bytes) counts as any other, keyed as the frame shows it: each bad byte
// replaced, as the encoder replaces it.
TEST(WarnStatistics, AWarningWhoseIdIsNoValidUtf8Counts) {
  REQUIRE_SERVERS();
  auto& s = Instance();
  auto& w = dynamic_cast<api::WebsocketService&>(s.Websocket());
  auto platform = Platform();
  const std::string p = Unique("warn-bytes");
  EmptyDocuments(s.Redis(), p);
  for (const char* v : {"warnCount", "warnDeviceCount", "confirmCount", "processedCount"}) platform->Set(p, v, 0.0);
  const std::size_t flags = platform->Flags().size();
  w.recWarnHandle(4, {"warning", p, "t1", "r\xff" "1"},
                  R"({"table":{"id":"t1"},"tableData":{"id":"r)" "\xff" R"(1"},"level":"高","type":"A","ruleid":"k1"})");
  w.Calls().WaitIdle();  // the statistics run off the handler
  ASSERT_TRUE(platform->WaitFlags(flags + 1)) << "the warning changed no statistics";
  EXPECT_EQ(platform->Var(p, "warnDeviceCount"), 1);
  EXPECT_EQ(s.Redis().Get(Background(), p + "/warnDeviceCountMap"), "{\"t1@#$r\xef\xbf\xbd" "1\":true}");
  WaitQuiet(s.Redis(), p);
}

// The reply to the statistics lock's SET NX lost: the pool sends it again on
// a new connection, the key then holds the lock's own token, and the lock
// takes that as held. The warning counts at once, not once the lock's life
// has passed.
TEST(WarnStatistics, ALockWhoseReplyIsLostIsTakenAsItsOwn) {
  REQUIRE_SERVERS();
  tests::support::TcpProxy proxy(redis.host, redis.port);
  tests::support::ServerInfo through = redis;
  through.host = "127.0.0.1";
  through.port = proxy.Port();
  auto platform = std::make_shared<FakeWarnPlatform>();
  api::WebsocketOptions options;
  options.WarnStats = platform;
  options.WarnLockTTL = 20s;
  static Service& s = ForTheRun(
      std::make_unique<Service>(Unique("warn-lock-cut"), options, nullptr, nullptr, nullptr, nullptr, &through));
  auto& w = dynamic_cast<api::WebsocketService&>(s.Websocket());
  const std::string p = Unique("warn-lock-cut");
  EmptyDocuments(s.Redis(), p);
  for (const char* v : {"warnCount", "warnDeviceCount", "confirmCount", "processedCount"}) platform->Set(p, v, 0.0);
  proxy.CutAnswer(p + "/warnStatsLock", 1);
  const auto start = std::chrono::steady_clock::now();
  w.recWarnHandle(4, {"warning", p, "t1", "r1"}, Warning("k1"));
  ASSERT_TRUE(platform->WaitUpdates(p, "warnDeviceCount", 1)) << "the warning changed no statistics";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(proxy.Cuts(), 1) << "no reply was lost";
  EXPECT_LT(took, options.WarnLockTTL / 2) << "the lock waited for its own token to lapse";
  EXPECT_EQ(platform->Var(p, "warnDeviceCount"), 1);
  w.Calls().WaitIdle();
  WaitQuiet(s.Redis(), p);
}

// Two instances on one Redis, each with its own Redis client and lock
// table, handed 200 warnings of one record from 8 threads at once. (The
// handler is called directly: the test broker hands every message to every
// subscriber.)
TEST(WarnStatistics, ConcurrentWarningsOnTwoInstancesAreEachCountedOnce) {
  REQUIRE_SERVERS();
  auto platform = Platform();
  api::WebsocketOptions options;
  options.WarnStats = platform;
  static Service& a = ForTheRun(std::make_unique<Service>(Unique("warn-race-a"), options));
  static Service& b = ForTheRun(std::make_unique<Service>(Unique("warn-race-b"), options));
  auto& wa = dynamic_cast<api::WebsocketService&>(a.Websocket());
  auto& wb = dynamic_cast<api::WebsocketService&>(b.Websocket());
  const std::string p = Unique("warn-race");
  EmptyDocuments(a.Redis(), p);
  platform->Set(p, "warnCount", 0.0);
  platform->Set(p, "warnDeviceCount", 0.0);
  constexpr int kPublishers = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> publishers;
  for (int w = 0; w < kPublishers; ++w) {
    publishers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) (w % 2 == 0 ? wa : wb).recWarnHandle(4, {"warning", p, "t1", "r1"}, Warning(""));
    });
  }
  for (auto& t : publishers) t.join();
  wa.Calls().WaitIdle();  // the statistics run off the handler
  wb.Calls().WaitIdle();
  EXPECT_EQ(platform->Updates(p, "t1warnstats"), kPublishers * kEach);
  EXPECT_EQ(platform->Var(p, "warnCount"), kPublishers * kEach);
  EXPECT_EQ(platform->Var(p, "warnDeviceCount"), 1);
  EXPECT_EQ(a.Redis().Get(Background(), p + "/warnLevelDeviceCountMap"),
            R"({"t1":{"low":{},"middle":{},"high":{"r1":{"confirm":200,"processed":200}}}})");
  EXPECT_EQ(a.Redis().Exists(Background(), {p + "/warnStatsLock"}), 0);
}

// A platform whose counter reads of one project wait until released: the
// slow calls of a message that holds the project's lock.
class SlowReads : public FakeWarnPlatform {
 public:
  explicit SlowReads(std::string project) : project_(std::move(project)) {}
  json::Value GetSystemVariable(const service::context::Context& ctx, const std::string& project,
                                const std::string& id) override {
    if (project == project_) {
      std::unique_lock<std::mutex> lock(m_);
      ++reads_;
      read_.notify_all();
      if (!released_.wait_for(lock, 60s, [&] { return open_; })) ADD_FAILURE() << "the read was never released";
    }
    return FakeWarnPlatform::GetSystemVariable(ctx, project, id);
  }
  bool WaitReads(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return read_.wait_for(lock, kWait, [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(m_);
    return reads_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    released_.notify_all();
  }

 private:
  const std::string project_;
  std::mutex m_;
  std::condition_variable read_;
  std::condition_variable released_;
  int reads_ = 0;
  bool open_ = false;
};

// A message whose calls outlast the lock's life keeps the lock (renewed):
// the other instance waits instead of taking it over, and neither
// confirmation is lost.
TEST(WarnStatistics, TheLockOutlivesItsHoldersSlowCalls) {
  REQUIRE_SERVERS();
  const std::string p = Unique("warn-slow");
  auto platform = std::make_shared<SlowReads>(p);
  api::WebsocketOptions options;
  options.WarnStats = platform;
  options.WarnLockTTL = 1s;
  static Service& a = ForTheRun(std::make_unique<Service>(Unique("warn-slow-a"), options));
  static Service& b = ForTheRun(std::make_unique<Service>(Unique("warn-slow-b"), options));
  auto& wa = dynamic_cast<api::WebsocketService&>(a.Websocket());
  auto& wb = dynamic_cast<api::WebsocketService&>(b.Websocket());
  EmptyDocuments(a.Redis(), p);
  a.Redis().Set(Background(), p + "/warnLevelDeviceCountMap", R"({"t1":{"high":{"r1":{"confirm":2,"processed":2}}}})",
                std::chrono::seconds(600));
  platform->Set(p, "confirmCount", 10.0);
  const std::vector<std::string> topic{"warnConfirmHandleDetail", p, "t1", "r1", "高"};

  wa.recWarnConfirmHandleHandle(5, topic, "已确认");
  ASSERT_TRUE(platform->WaitReads(1)) << "the first confirmation never read its counter";
  wb.recWarnConfirmHandleHandle(5, topic, "已确认");
  // Longer than the lock lives unrenewed, shorter than the other waits.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(platform->Reads(), 1) << "the second instance read the counter while the first held the lock";
  platform->Release();
  wa.Calls().WaitIdle();
  wb.Calls().WaitIdle();
  EXPECT_EQ(platform->Var(p, "confirmCount"), 8);
  EXPECT_EQ(a.Redis().Get(Background(), p + "/warnLevelDeviceCountMap"),
            R"({"t1":{"low":null,"middle":null,"high":{"r1":{"processed":2}}}})");
  EXPECT_EQ(a.Redis().Exists(Background(), {p + "/warnStatsLock"}), 0);
}

// A TCP peer between the service and its Redis that passes everything,
// until armed: then the first command that holds both needles meets an
// outage at that very step.
class RedisOutage {
 public:
  // Each but the first lasts 1.5 s, with new connections refused
  // meanwhile: the client's pool makes a command that met a cut connection
  // once more on a new one, which would hide the outage.
  enum class Kind {
    // Redis stopped (SIGSTOP) with the command in its socket, run at the
    // thaw: past the client's read time-out (10 s), or with the client's
    // connection cut at once (what the time-out would do, only sooner).
    kFrozenLong,
    kFrozen,
    kKilled,     // Redis shut down before the command; started again
    kLostReply,  // the command run, its reply never passed on
  };

  explicit RedisOutage(tests::support::Server& redis)
      : redis_(redis), proxy_(redis.Host(), redis.Port(), [this](const Connection& c, std::string_view chunk) {
          return Intercept(c, chunk);
        }) {
    info_.name = "redis";
    info_.port = proxy_.Port();
  }
  const tests::support::ServerInfo& Info() const { return info_; }

  void Arm(Kind kind, std::string a, std::string b) {
    std::lock_guard lock(mu_);
    armed_ = true;
    fired_ = false;
    kind_ = kind;
    needles_ = {std::move(a), std::move(b)};
  }
  // Waits (bounded) until the armed outage has happened and is over.
  bool WaitOver() {
    std::unique_lock lock(mu_);
    return over_.wait_for(lock, kWait, [&] { return fired_; });
  }

 private:
  using Connection = tests::support::TcpProxy::Connection;

  // A whole command of the client (hiredis writes each at once) that the
  // armed outage waits for.
  bool Matches(std::string_view chunk) {
    std::lock_guard lock(mu_);
    if (!armed_) return false;
    for (const std::string& needle : needles_) {
      if (chunk.find(needle) == std::string_view::npos) return false;
    }
    armed_ = false;
    return true;
  }

  bool Intercept(const Connection& c, std::string_view command) {
    if (!Matches(command)) return false;
    Kind kind;
    {
      std::lock_guard lock(mu_);
      kind = kind_;
    }
    switch (kind) {
      case Kind::kFrozenLong: {
        tests::support::Frozen frozen(redis_.Pid());
        c.ToServer(command);
        std::this_thread::sleep_for(11s);
        break;
      }
      case Kind::kFrozen: {
        proxy_.Refuse(true);
        tests::support::Frozen frozen(redis_.Pid());
        c.ToServer(command);
        c.DropAnswers();
        c.CutClient();
        std::this_thread::sleep_for(1500ms);
        break;
      }
      case Kind::kKilled:
        proxy_.Refuse(true);
        c.CutClient();
        EXPECT_TRUE(redis_.Halt());
        std::this_thread::sleep_for(1500ms);
        EXPECT_NO_THROW(redis_.Restart());
        break;
      case Kind::kLostReply:
        proxy_.Refuse(true);
        c.DropAnswers();
        c.ToServer(command);
        std::this_thread::sleep_for(1500ms);
        break;
    }
    proxy_.Refuse(false);
    std::lock_guard lock(mu_);
    fired_ = true;
    over_.notify_all();
    return true;
  }

  tests::support::Server& redis_;
  tests::support::ServerInfo info_;
  std::mutex mu_;
  std::condition_variable over_;
  bool armed_ = false;
  bool fired_ = false;
  Kind kind_ = Kind::kFrozen;
  std::vector<std::string> needles_;
  tests::support::TcpProxy proxy_;  // last: its threads use the members above
};

// A command's name and first key as the client sends them.
std::string Command(const std::string& name, const std::string& key) {
  return "$" + std::to_string(name.size()) + "\r\n" + name + "\r\n$" + std::to_string(key.size()) + "\r\n" + key +
         "\r\n";
}

// One warning's life: raised, confirmed, recovered (the record's flag on
// and off again).
struct Message {
  std::vector<std::string> topic;  // after the project
  std::string payload;
};
const std::vector<Message> kLife = {
    {{"warning", "t1", "r1"}, Warning("k1")},
    {{"warnConfirmHandleDetail", "t1", "r1", "高"}, "已确认"},
    {{"warning", "t1", "r1"}, Warning("k1", R"(,"recoveryTime":"")")},
};

void Send(api::WebsocketService& w, const std::string& p, const Message& m) {
  std::vector<std::string> topic = m.topic;
  topic.insert(topic.begin() + 1, p);
  if (topic[0] == "warning") {
    w.recWarnHandle(4, topic, m.payload);
  } else {
    w.recWarnConfirmHandleHandle(5, topic, m.payload);
  }
}

// The project's documents and counters, without its name.
std::string State(service::redisdb::Client& redis, FakeWarnPlatform& platform, const std::string& p) {
  std::string out;
  for (const char* suffix : {"/warnDeviceCountMap", "/warnLevelDeviceCountMap", "/warnRuleIDDeviceCountMap"}) {
    out += redis.Get(Background(), p + suffix) + "\n";
  }
  return out + platform.Of(p);
}

void Begin(service::redisdb::Client& redis, FakeWarnPlatform& platform, const std::string& p) {
  EmptyDocuments(redis, p);
  for (const char* v : {"warnDeviceCount", "warnCount", "processedCount"}) platform.Set(p, v, 0.0);
  platform.Set(p, "confirmCount", 3.0);
}

// Redis stops answering at one step of a warning's statistics (the lock,
// a document's read, its compare-and-set, or the compare-and-set's reply
// after it was made): once Redis is back the documents, the counters and
// the flags end exactly as they end without the outage, each counted once.
TEST(WarnStatistics, AnOutageAtAnyStepLeavesTheStatisticsAsWithoutIt) {
  VESPRIN_REQUIRE_SERVER(mosquitto, tests::support::Mosquitto);
  (void)mosquitto;
  // Its own Redis, which keeps its data over a restart.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / Unique("warn-outage-redis");
  tests::support::ServerOptions own_options;
  own_options.data_dir = folder;
  auto own = tests::support::MakeServer("redis", own_options);
  if (const std::string failure = tests::support::StartOwn(*own); !failure.empty()) VESPRIN_SKIP_OR_FAIL(failure);
  struct RemoveFolder {
    std::unique_ptr<tests::support::Server>& server;
    std::filesystem::path folder;
    ~RemoveFolder() {
      server->Stop();
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_folder{own, folder};
  RedisOutage outage(*own);
  auto platform = std::make_shared<FakeWarnPlatform>();
  api::WebsocketOptions options;
  options.WarnStats = platform;
  static Service& s = ForTheRun(
      std::make_unique<Service>(Unique("warn-outage"), options, nullptr, nullptr, nullptr, nullptr, &outage.Info()));
  auto& w = dynamic_cast<api::WebsocketService&>(s.Websocket());
  service::redisdb::Redis direct_config;
  direct_config.Addrs = {own->Info().Address()};
  auto direct = service::redisdb::NewRedisDB(direct_config);

  // Without an outage: the state after each message.
  const std::string control = Unique("warn-outage-control");
  Begin(*direct, *platform, control);
  std::vector<std::string> expected;
  for (const Message& m : kLife) {
    Send(w, control, m);
    w.Calls().WaitIdle();
    expected.push_back(State(*direct, *platform, control));
  }
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_NE(expected[1], expected[2]);

  using Kind = RedisOutage::Kind;
  struct Case {
    std::size_t message;  // of kLife
    const char* command;  // "SET" (the lock), "GET", "EVAL" (the compare-and-set)
    const char* key;      // the project's key the command names
    Kind kind;
  };
  std::vector<Case> cases;
  for (Kind kind : {Kind::kFrozen, Kind::kKilled}) {
    cases.push_back({0, "SET", "/warnStatsLock", kind});
    for (const char* doc : {"/warnDeviceCountMap", "/warnLevelDeviceCountMap", "/warnRuleIDDeviceCountMap"}) {
      cases.push_back({0, "GET", doc, kind});
      cases.push_back({0, "EVAL", doc, kind});
    }
    cases.push_back({1, "GET", "/warnLevelDeviceCountMap", kind});
    cases.push_back({1, "EVAL", "/warnLevelDeviceCountMap", kind});
    cases.push_back({2, "EVAL", "/warnRuleIDDeviceCountMap", kind});
  }
  // The client's own time-out, and the write made at the thaw after it.
  cases.push_back({0, "EVAL", "/warnLevelDeviceCountMap", Kind::kFrozenLong});
  for (const char* doc : {"/warnDeviceCountMap", "/warnLevelDeviceCountMap", "/warnRuleIDDeviceCountMap"}) {
    cases.push_back({0, "EVAL", doc, Kind::kLostReply});
  }
  cases.push_back({1, "EVAL", "/warnLevelDeviceCountMap", Kind::kLostReply});
  cases.push_back({2, "EVAL", "/warnLevelDeviceCountMap", Kind::kLostReply});
  cases.push_back({2, "EVAL", "/warnRuleIDDeviceCountMap", Kind::kLostReply});

  const char* const kinds[] = {"frozen past the time-out", "frozen", "killed", "reply lost"};
  for (const Case& c : cases) {
    const std::string p = Unique("warn-outage");
    SCOPED_TRACE(std::string(kinds[static_cast<int>(c.kind)]) + " at " + c.command + " " + c.key + " of message " +
                 std::to_string(c.message));
    Begin(*direct, *platform, p);
    // False when the case failed (the next one goes on).
    const auto life = [&] {
      for (std::size_t i = 0; i < kLife.size(); ++i) {
        if (i == c.message) {
          const std::string key = p + c.key;
          // EVAL also matches EVALSHA; the document's key is the script's first.
          outage.Arm(c.kind, c.command == std::string("EVAL") ? "EVAL" : Command(c.command, key),
                     "$" + std::to_string(key.size()) + "\r\n" + key + "\r\n");
        }
        Send(w, p, kLife[i]);
        if (i == c.message && !outage.WaitOver()) {
          ADD_FAILURE() << "the outage's command never came";
          return false;
        }
        std::string got;
        for (int tries = 0; tries < 300 && (got = State(*direct, *platform, p)) != expected[i]; ++tries) {
          std::this_thread::sleep_for(100ms);
        }
        if (got != expected[i]) {
          ADD_FAILURE() << "after message " << i << ":\n" << got << "\nwithout the outage:\n" << expected[i];
          return false;
        }
      }
      return true;
    };
    if (!life()) continue;
    // Nothing still held makes a step twice later.
    w.Calls().WaitIdle();
    std::this_thread::sleep_for(1500ms);
    w.Calls().WaitIdle();
    EXPECT_EQ(State(*direct, *platform, p), expected.back());
  }
}

// A confirmation handled before its warning (the two topics have receivers
// of their own) waits for it: the record's counter and the counter
// variable are lowered together, on one instance or across two.
TEST(WarnStatistics, AConfirmationBeforeItsWarningIsCountedWithIt) {
  REQUIRE_SERVERS();
  auto platform = Platform();
  api::WebsocketOptions options;
  options.WarnStats = platform;
  static Service& a = ForTheRun(std::make_unique<Service>(Unique("warn-early-a"), options));
  static Service& b = ForTheRun(std::make_unique<Service>(Unique("warn-early-b"), options));
  auto& wa = dynamic_cast<api::WebsocketService&>(a.Websocket());
  auto& wb = dynamic_cast<api::WebsocketService&>(b.Websocket());
  for (auto* warned_by : {&wa, &wb}) {
    const std::string p = Unique("warn-early");
    SCOPED_TRACE(warned_by == &wa ? "one instance" : "two instances");
    Begin(a.Redis(), *platform, p);
    wa.recWarnConfirmHandleHandle(5, {"warnConfirmHandleDetail", p, "t1", "r1", "高"}, "已确认");
    wa.recWarnConfirmHandleHandle(5, {"warnConfirmHandleDetail", p, "t1", "r1", "高"}, "已处理");
    wa.Calls().WaitIdle();
    warned_by->recWarnHandle(4, {"warning", p, "t1", "r1"}, Warning("k1"));
    ASSERT_TRUE(platform->WaitUpdates(p, "processedCount", 1));
    wa.Calls().WaitIdle();
    wb.Calls().WaitIdle();
    EXPECT_EQ(a.Redis().Get(Background(), p + "/warnLevelDeviceCountMap"),
              R"({"t1":{"low":{},"middle":{},"high":{}}})");
    EXPECT_EQ(platform->Var(p, "confirmCount"), 2);
    EXPECT_EQ(platform->Var(p, "processedCount"), 0);
    EXPECT_EQ(platform->Updates(p, "confirmCount"), 1);
    EXPECT_EQ(json::Marshal(platform->Var(p, "t1warnstats")), R"({"中":0,"低":0,"高":0})");
  }
}

// A confirmation that finds nothing of its warning to lower (its warning
// recovered first, or never came) lowers the variable alone once its wait
// is over; one whose level part no level holds, at once.
TEST(WarnStatistics, AConfirmationWithoutItsWarningLowersTheVariableAlone) {
  REQUIRE_SERVERS();
  auto platform = Platform();
  api::WebsocketOptions options;
  options.WarnStats = platform;
  options.WarnConfirmWait = 300ms;
  static Service& s = ForTheRun(std::make_unique<Service>(Unique("warn-orphan"), options));
  auto& w = dynamic_cast<api::WebsocketService&>(s.Websocket());
  const std::string p = Unique("warn-orphan");
  Begin(s.Redis(), *platform, p);
  w.recWarnHandle(4, {"warning", p, "t1", "r1"}, Warning("k1"));
  w.recWarnHandle(4, {"warning", p, "t1", "r1"}, Warning("k1", R"(,"recoveryTime":"")"));
  w.Calls().WaitIdle();
  w.recWarnConfirmHandleHandle(5, {"warnConfirmHandleDetail", p, "t1", "r1", "low"}, "已确认");  // no level word
  ASSERT_TRUE(platform->WaitUpdates(p, "confirmCount", 1));
  EXPECT_EQ(platform->Var(p, "confirmCount"), 2);
  w.recWarnConfirmHandleHandle(5, {"warnConfirmHandleDetail", p, "t1", "r1", "高"}, "已确认");  // recovered
  w.recWarnConfirmHandleHandle(5, {"warnConfirmHandleDetail", p, "t1", "r2", "高"}, "已确认");  // never warned
  ASSERT_TRUE(platform->WaitUpdates(p, "confirmCount", 3)) << "the waiting confirmations never lowered the variable";
  w.Calls().WaitIdle();
  EXPECT_EQ(s.Redis().Get(Background(), p + "/warnLevelDeviceCountMap"), R"({"t1":{"low":{},"middle":{},"high":{}}})");
  EXPECT_EQ(platform->Var(p, "confirmCount"), 0);
  EXPECT_EQ(platform->Updates(p, "confirmCount"), 3);
}
}  // namespace
