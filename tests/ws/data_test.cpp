// Live values reach "data" subscribers shaped and under their permissions;
// the values a table shows reach "tabledata" and land in SQL through the
// record refresh; online-status changes update the record and start the
// table-event flows: the real HTTP server and endpoint, a real websocket
// client, mosquitto, Redis and SQL, and for the flows the real trigger
// against fake platform services in a real etcd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.pb.h"
#include "engine/engine.pb.h"
#include "internal/app/api/kinds/kind_api_permission.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/records/held_writes.h"
#include "internal/app/api/records/record_refresh.h"
#include "internal/app/api/websocket_service.h"
#include "service/context/context.h"
#include "service/entitys/entitys.h"
#include "service/flow/expression_kinds.h"
#include "service/flow/record_caches.h"
#include "service/flow/trigger.h"
#include "service/gormdb/gormdb.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/value.h"
#include "service/logger/flusher.h"
#include "service/redisdb/client.h"
#include "tests/apiclient/platform.h"
#include "tests/flow/flows.h"
#include "tests/gormdb/helpers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/frozen.h"
#include "tests/support/log_lines.h"
#include "tests/support/mq_double.h"
#include "tests/support/tcp_proxy.h"
#include "tests/ws/fixture.h"
#include "tests/ws/own_database.h"

namespace tests::ws {
namespace {

namespace api = app::api;
namespace gormdb = service::gormdb;
using service::context::Background;
using service::json::Value;

// Table T1 in the cache: "a" rounded to 1 place, "b" without a setting
// (3 places), "s" with a setting that is no number; "zz" is defined nowhere.
void SeedTable(Service& s, const std::string& p, const std::string& table, const std::string& tags,
               const std::string& schema = "{}") {
  s.Redis().HSet(Background(), p + ":table",
                 {{table, R"({"id":")" + table + R"(","schema":)" + schema + R"(,"device":{"tags":)" + tags + "}}"}});
}
void SeedRecord(Service& s, const std::string& p, const std::string& table, const std::string& id,
                const std::string& json) {
  s.Redis().HSet(Background(), p + ":" + table, {{id, json}});
}

// The frame with its time checked (set, and `time` when given) and removed.
Value Untimed(const std::string& frame, std::optional<std::int64_t> time = std::nullopt) {
  Value v = Value::parse(frame);
  if (v.contains("data") && v["data"].contains("time")) {
    EXPECT_GT(v["data"]["time"].get<std::int64_t>(), 0) << frame;
    if (time) {
      EXPECT_EQ(v["data"]["time"], *time) << frame;
    }
    v["data"].erase("time");
  }
  return v;
}

TEST(DataKind, SubscribersGetTheirFieldsShapedUnderTheirPermissions) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("data");
  SeedTable(s, p, "T1", R"([{"id":"a","fixed":1},{"id":"b"},{"id":"s","fixed":"x"},{"id":"flag"},{"id":"t"}])");
  for (const char* r : {"r1", "r2"}) SeedRecord(s, p, "T1", r, std::string(R"({"id":")") + r + R"("})");
  s.SetPermissions(p, "listed", R"([{"tableId":"T1","data":["r1"]},{"tableId":"T9","all":true}])");
  s.SetPermissions(p, "numbers", R"([{"tableId":"T1","data":[1]}])");

  // T8 is in no cache and on no platform: its lookups fail.
  WsClient all(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)),
                                R"([{"tableId":"T1","id":"r1","allTag":true},{"tableId":"T8","id":"r1","allTag":true}])"));
  WsClient chosen(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)),
                                   R"([{"tableId":"T1","id":"r1","tagId":"a"},{"tableId":"T1","id":"r1","tagId":"zz"},
                                       {"tableId":"T1","id":"r2","tagId":"b"}])"));
  WsClient listed(s.Port(), Target("data", p, Bearer(s.Token(p, "listed")),
                                   R"([{"tableId":"T1","id":"r1","tagId":"flag"},{"tableId":"T1","id":"r2","allTag":true}])"));
  // The text "r1" is not the number 1; nothing is granted, the connection stays.
  WsClient numbers(s.Port(), Target("data", p, Bearer(s.Token(p, "numbers")), R"([{"tableId":"T1","id":"1","allTag":true}])"));
  ASSERT_TRUE(WaitCount(*Registry("data"), p, 4));

  struct Bad {
    std::string who, query, name, message;
  };
  for (const Bad& b : std::vector<Bad>{
           {kRoot, R"({"tableId":"T1"})", "query", ""},
           {kRoot, R"([{"tableId":"T1","id":"r1","allTag":"yes"}])", "query", ""},
           {kRoot, R"([{"tableId":"T1","id":"","allTag":true}])", "id", "请求的请求参数query中id字段为空"},
           {"listed", R"([{"tableId":"T1","id":"","allTag":true}])", "id", "请求的请求参数query中id字段不存在或为空"},
           {kRoot, R"([{"id":"r1","allTag":true}])", "table", "请求的请求参数query中表ID字段为空"},
           {"listed", R"([{"tableId":"T1","id":"r1"}])", "id",
            "请求的请求参数query中allTag为false的情况下tagId字段不存在或为空"},
       }) {
    WsClient c(s.Port(), Target("data", p, Bearer(s.Token(p, b.who)), b.query));
    Value frame = c.ReadJSON();
    EXPECT_EQ(frame["error"], b.name) << b.query;
    if (!b.message.empty()) {
      EXPECT_EQ(frame, ErrorFrame(b.name, b.message)) << b.query;
    }
    EXPECT_TRUE(c.ClosedByServer()) << b.query;
  }

  s.Publish({"data", p, "T1"}, R"({"fields":{"a":1}})");  // three parts: dropped
  s.Publish({"data", p, "T1", "r1"}, R"({"fields":{"a":1}, "time":1.5})");  // undecodable: dropped
  s.Publish({"data", p, "T1", "r1"},
            R"({"id":"spoofed","tableId":"T7","time":1700000000123,
                "fields":{"a":1.26,"b":2.00049,"s":5,"flag":true,"t":"x","zz":1.23456,"zb":false}})");
  // A boolean is 1/0 whether its data point is found ("flag") or not ("zb").
  EXPECT_EQ(Untimed(all.Frame(), 1700000000123), Value::parse(R"({"code":200,"data":{"tableId":"T1",
    "tableDataId":"r1","fields":{"a":1.3,"b":2.0,"flag":1,"t":"x","zz":1.23456,"zb":0},"id":"r1","onlineType":""}})"));
  s.Publish({"data", p, "T8", "r1"}, R"({"fields":{"c":true,"n":2.34567}})");
  EXPECT_EQ(Untimed(all.Frame()), Value::parse(R"({"code":200,"data":{"tableId":"T8","tableDataId":"r1",
    "fields":{"c":1,"n":2.34567},"id":"r1","onlineType":""}})"));
  EXPECT_EQ(Untimed(chosen.Frame()), Value::parse(R"({"code":200,"data":{"tableId":"T1","tableDataId":"r1",
    "fields":{"a":1.3,"zz":1.23456},"id":"r1","onlineType":""}})"));
  EXPECT_EQ(Untimed(listed.Frame()), Value::parse(R"({"code":200,"data":{"tableId":"T1","tableDataId":"r1",
    "fields":{"flag":1},"id":"r1","onlineType":""}})"));

  // Not given: stamped now. Only r2's "b": the listed user may not see r2.
  s.Publish({"data", p, "T1", "r2"}, R"({"fields":{"a":3,"b":false}})");
  Value got = Value::parse(chosen.Frame());
  EXPECT_EQ(got["data"]["fields"], Value::parse(R"({"b":0})"));
  EXPECT_GT(got["data"]["time"].get<std::int64_t>(), 1700000000000);
  for (WsClient* c : {&all, &chosen, &listed, &numbers}) EXPECT_TRUE(c->Silent(300ms));
}

// Connections that send the same query share what they follow only under
// the same permissions, and one that leaves takes nothing from the others.
// The platform's table lookups of one project hang (past every deadline);
// the others fail at once (they are never asked: their tables are cached).
class HangingTables : public support::NoData {
 public:
  explicit HangingTables(std::string project) : project_(std::move(project)) {}
  std::string Get(const service::context::Context& ctx, const std::string& table, const std::string& project,
                  const std::string&, Value*) override {
    if (table != "table" || project != project_) throw std::runtime_error("not found");
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.wait_until(lock, ctx.Deadline().value_or(service::context::Clock::now() + kWait),
                   [&] { return released_; });
    throw std::runtime_error("held");
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string project_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// A record whose table lookup hangs costs its values one deadline, once:
// the later values are handled by the lookup's failure (pushed as they
// came) instead of each waiting a deadline of its own; and a reader of
// another project is not held at all.
TEST(DataKind, AHangingLookupCostsItsRecordOneDeadlineAndAnotherProjectNothing) {
  REQUIRE_SERVERS();
  const std::string hung = Unique("data-hung");
  const std::string other = Unique("data-other");
  HangingTables tables(hung);
  // A broker of its own: the caches are the process's, and the shared service
  // of this binary would fail the same lookups at once on the shared broker.
  Service s(Unique("data-hanging"), {}, nullptr, &OwnBroker(), &tables);
  SeedRecord(s, hung, "T1", "r1", R"({"id":"r1"})");  // the record's own settings, but no table
  SeedTable(s, other, "T1", R"([{"id":"a","fixed":1}])");
  SeedRecord(s, other, "T1", "r1", R"({"id":"r1"})");
  const std::string query = R"([{"tableId":"T1","id":"r1","allTag":true}])";
  WsClient slow(s.Port(), Target("data", hung, Bearer(s.Token(hung, kRoot)), query));
  WsClient fine(s.Port(), Target("data", other, Bearer(s.Token(other, kRoot)), query));
  ASSERT_TRUE(WaitCount(*Registry(s, "data"), hung, 1));
  ASSERT_TRUE(WaitCount(*Registry(s, "data"), other, 1));

  constexpr int kValues = 20;
  for (int i = 0; i < kValues; ++i) {
    s.Publish({"data", hung, "T1", "r1"}, R"({"fields":{"a":)" + std::to_string(i) + "}}");
  }
  // While the record's first lookup hangs, the other project's values come
  // at once (well within the deadline the lookup waits out).
  for (int i = 0; i < 3; ++i) {
    s.Publish({"data", other, "T1", "r1"}, R"({"fields":{"a":1.25}})");
    std::string text;
    ASSERT_EQ(fine.Read(text, api::kCallTimeout / 2), WsClient::Got::kFrame) << "the other project waited";
    EXPECT_EQ(Value::parse(text)["data"]["fields"]["a"], 1.2) << text;
  }
  // The first deadline ends the wait of every value of the record: they come
  // in order, none of them a deadline after the one before.
  for (int i = 0; i < kValues; ++i) {
    std::string text;
    const auto wait = i == 0 ? api::kCallTimeout * 2 : api::kCallTimeout / 2;
    ASSERT_EQ(slow.Read(text, wait), WsClient::Got::kFrame) << "value " << i << " waited a deadline of its own";
    EXPECT_EQ(Value::parse(text)["data"]["fields"]["a"], i) << text;
  }
  EXPECT_EQ(tables.Calls(), 1) << "the record's values asked the platform one by one";
  tables.Release();
}

// Redis frozen (every process of it stopped) while the values of a record
// whose data points no lookup has stored yet keep coming: the lookups give
// Redis its short deadline and take their failure path (the value as it
// came), so none of them waits out the freeze. While Redis is frozen their
// tokens cannot be checked and the frames are dropped; no frame arrives
// older than 4.5 s, and the values after the freeze arrive.
TEST(DataKind, AFrozenRedisHoldsNoLiveValueLongerThanItsShortDeadline) {
  REQUIRE_SERVERS();
  VESPRIN_OWN_SERVER(own, "redis");
  Service s(Unique("data-frozen-redis"), {}, nullptr, &OwnBroker(), nullptr, nullptr, &own->Info());
  const std::string p = Unique("frozen-redis");
  SeedTable(s, p, "T1", R"([{"id":"a","fixed":1}])");
  SeedRecord(s, p, "T1", "r1", R"({"id":"r1"})");
  WsClient c(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"T1","id":"r1","allTag":true}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "data"), p, 1));

  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // A value's time is when it was published.
  auto publish = [&] { s.Publish({"data", p, "T1", "r1"}, R"({"time":)" + std::to_string(now_ms()) + R"(,"fields":{"a":1.26}})"); };
  {
    support::Frozen frozen(own->Pid());
    // Longer than the lookups' short deadlines and the token check together:
    // a value held until the thaw would arrive too old.
    const auto thaw = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < thaw) {
      publish();
      std::this_thread::sleep_for(100ms);
    }
  }
  const std::int64_t thawed = now_ms();
  constexpr int kAfter = 5;
  for (int i = 0; i < kAfter; ++i) publish();
  int after = 0;
  while (after < kAfter) {
    std::string text;
    ASSERT_EQ(c.Read(text), WsClient::Got::kFrame) << "the values after the freeze did not all come (" << after << ")";
    const Value frame = Value::parse(text);
    const std::int64_t sent = frame["data"]["time"].get<std::int64_t>();
    EXPECT_LE(now_ms() - sent, 4500) << "a frame " << now_ms() - sent << " ms old: " << text;
    if (sent >= thawed) ++after;
  }
}

// The platform hangs from the start, the access token's fetch with it: the
// first value whose lookup needs the platform waits one deadline for it
// (its lookup's, which the token fetch runs under), not one for each call
// behind the token.
TEST(DataKind, AHangingPlatformAtStartUpCostsTheFirstValueOneDeadline) {
  REQUIRE_SERVERS();
  VESPRIN_REQUIRE_SERVER(etcd, platform::OwnEtcd);
  platform::Core core(etcd);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int fetches = 0;
  auto hang = [&](const support::FakeCall&) {
    std::unique_lock lock(mu);
    ++fetches;
    cv.wait_for(lock, 60s, [&] { return released; });
    return support::FakeReply::Of(platform::Ok(R"({"expiresAt":4102444800,"accessToken":"svc"})"));
  };
  core.fake->Respond(platform::kGetToken, hang);
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  } release{mu, cv, released};
  const auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  Service s(Unique("data-cold"), {}, nullptr, &OwnBroker(), data.get(), core.api.get());
  const std::string p = Unique("cold");  // nothing of it in Redis: every lookup asks the platform
  WsClient c(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"T1","id":"r1","allTag":true}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "data"), p, 1));

  const auto start = std::chrono::steady_clock::now();
  s.Publish({"data", p, "T1", "r1"}, R"({"fields":{"a":1.26}})");
  std::string text;
  ASSERT_EQ(c.Read(text, api::kCallTimeout * 3 / 2), WsClient::Got::kFrame)
      << "the first value waited more than one deadline";
  EXPECT_EQ(Value::parse(text)["data"]["fields"]["a"], 1.26) << "no data point could be found: as it came";
  EXPECT_GE(std::chrono::steady_clock::now() - start, api::kCallTimeout / 2) << "the token fetch did not hang";
  std::lock_guard lock(mu);
  EXPECT_EQ(fetches, 1) << "the value's calls fetched the token one after the other";
}

TEST(DataKind, TheSameQueryUnderOtherPermissionsFollowsOtherRecords) {
  REQUIRE_SERVERS();
  auto& s = TheService();
  const std::string p = Unique("datashare");
  SeedTable(s, p, "T1", R"([{"id":"a","fixed":1}])");
  for (const char* r : {"r1", "r2"}) SeedRecord(s, p, "T1", r, std::string(R"({"id":")") + r + R"("})");
  s.SetPermissions(p, "one", R"([{"tableId":"T1","data":["r1"]}])");
  s.SetPermissions(p, "two", R"([{"tableId":"T1","data":["r2"]}])");
  const std::string query = R"([{"tableId":"T1","id":"r1","allTag":true},{"tableId":"T1","id":"r2","allTag":true}])";
  WsClient one(s.Port(), Target("data", p, Bearer(s.Token(p, "one")), query));
  WsClient two(s.Port(), Target("data", p, Bearer(s.Token(p, "two")), query));
  WsClient root(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)), query));
  {
    WsClient gone(s.Port(), Target("data", p, Bearer(s.Token(p, "one")), query));
    ASSERT_TRUE(WaitCount(*Registry("data"), p, 4));
  }
  ASSERT_TRUE(WaitCount(*Registry("data"), p, 3));
  WsClient again(s.Port(), Target("data", p, Bearer(s.Token(p, "one")), query));
  ASSERT_TRUE(WaitCount(*Registry("data"), p, 4));

  for (const char* r : {"r1", "r2"}) s.Publish({"data", p, "T1", r}, R"({"fields":{"a":1.24},"time":5})");
  auto record = [](WsClient& c) { return Value::parse(c.Frame())["data"]["tableDataId"]; };
  for (WsClient* c : {&one, &again}) EXPECT_EQ(record(*c), "r1");
  EXPECT_EQ(record(two), "r2");
  std::set<std::string> both;  // records are handled side by side: either may come first
  for (int i = 0; i < 2; ++i) both.insert(record(root).get<std::string>());
  EXPECT_EQ(both, (std::set<std::string>{"r1", "r2"}));
  for (WsClient* c : {&one, &two, &root, &again}) EXPECT_TRUE(c->Silent(300ms));
}

struct Meter {
  std::string ID;
  std::optional<double> Fa;
  std::optional<bool> Online;
  std::string TableName() const { return "meter"; }
  static constexpr auto SqlFields() {
    return std::make_tuple(SQL_FIELD(Meter, ID, "column:id;primaryKey;size:36"), SQL_FIELD(Meter, Fa, "column:fa"),
                           SQL_FIELD(Meter, Online, "column:online"));
  }
};

// What the flow trigger was asked.
struct Trigger {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Value, Value>> calls;  // new record, old record
  bool Wait(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return calls.size() >= n; });
  }
};

// A flow trigger that records what the service asks of it.
api::TriggerTableEventFlowsFunc Recording(std::shared_ptr<Trigger> trigger) {
  return [trigger](const service::context::Context&, service::redisdb::Client&,
                   service::interfaces::DataAquisitionClient&, apiclient::Client&, const std::string& project,
                   const std::string& table, const std::string& type, Value& fresh, const Value& old,
                   const std::string& op, const std::string& user) {
    EXPECT_FALSE(project.empty());
    EXPECT_EQ(table, "meter");
    EXPECT_EQ(type, "service");
    EXPECT_EQ(op, "");
    EXPECT_EQ(user, kRoot);
    std::lock_guard lock(trigger->mu);
    trigger->calls.emplace_back(fresh, old);
    trigger->cv.notify_all();
  };
}

class DataRecords : public gormdb_test::OnServer {
 protected:
  std::string MeterProject(Service& s) {
    const std::string p = Project("datarec");
    db_->CreateDB(p);
    db_->CreateTable(Background(), p, "meter", gormdb::ModelOf(Meter{}));
    Meter m;
    m.ID = "r1";
    db_->Save(Background(), p, "meter", m);
    SeedTable(s, p, "meter",
              R"([{"id":"a","fixed":2,"showInTableSetting":{"showInTable":true,"selectFieldKey":"fa"}},
                  {"id":"hidden","showInTableSetting":{"showInTable":false,"selectFieldKey":"fa"}}])",
              R"({"properties":{"fa":{"type":"number"}}})");
    SeedRecord(s, p, "meter", "r1", R"({"id":"r1","online":false,"_title":"M1","fa":null})");
    return p;
  }
  // A client of the test's server with the statement log at its default level.
  auto LoggedDB() {
    gormdb::DBConfig section = gormdb_test::Section(*server_);
    section.LogLevel = 0;
    return gormdb::NewDB(section);
  }
  Meter WaitRow(const std::string& p, const std::function<bool(const Meter&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      Meter m;
      db_->FindByID(Background(), p, "meter", Value("r1"), m);
      if (pred(m) || std::chrono::steady_clock::now() > deadline) return m;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_P(DataRecords, ShownValuesReachTableDataAndLandInSql) {
  REQUIRE_SERVERS();
  Service s(Unique("data-shown"), {}, db_.get(), &OwnBroker());
  s.Websocket().CheckFreshTimeoutTask("0/1 * * * * ?");
  const std::string p = MeterProject(s);
  WsClient node(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"meter","all":true}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "tabledata"), p, 1));

  s.Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":1.256,"hidden":4}})");
  const Value shown =
      Value::parse(R"({"code":200,"data":{"fa":1.26,"tableDataId":"r1","tableId":"meter","uid":"r1"}})");
  EXPECT_EQ(Value::parse(node.Frame()), shown) << "the live value";
  EXPECT_EQ(Value::parse(node.Frame()), shown) << "the written value, announced by the refresh";
  Meter m = WaitRow(p, [](const Meter& m) { return m.Fa.has_value(); });
  EXPECT_EQ(m.Fa, 1.26);

  // An equal later value is pushed live but neither written nor announced;
  // the hidden field is never pushed.
  s.Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":1.2599,"hidden":5}})");
  EXPECT_EQ(Value::parse(node.Frame()), shown);
  EXPECT_TRUE(node.Silent(1500ms)) << "an unchanged value was announced again";
}

TEST_P(DataRecords, AnOnlineChangeUpdatesTheRecordAndStartsBothFlows) {
  REQUIRE_SERVERS();
  auto trigger = std::make_shared<Trigger>();
  api::WebsocketOptions options;
  options.TriggerTableEventFlows = Recording(trigger);
  Service s(Unique("data-online"), options, db_.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  WsClient data(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"meter","id":"r1","allTag":true}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "data"), p, 1));

  s.Publish({"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":{"online":true}})");
  ASSERT_TRUE(trigger->Wait(2)) << "the flows were not started twice";
  EXPECT_EQ(WaitRow(p, [](const Meter& m) { return m.Online.has_value(); }).Online, true);
  std::set<std::string> events;
  for (const auto& [fresh, old] : trigger->calls) {
    events.insert(fresh["extFlowType"].get<std::string>());
    EXPECT_EQ(fresh["online"], true);
    EXPECT_EQ(fresh["id"], "r1");
    EXPECT_EQ(fresh["_title"], "M1");
    EXPECT_EQ(fresh["_table"], "meter");
    EXPECT_TRUE(fresh.contains("fa")) << "the old record's other fields are missing";
    EXPECT_EQ(old["online"], false);
  }
  EXPECT_EQ(events, (std::set<std::string>{"工作表记录修改", "新增或更新记录时"}));
  EXPECT_TRUE(data.Silent(300ms)) << "an online change reached a data subscriber";
}

// An online change whose UPDATE the server applied and whose answer the
// connection lost on the way back: held as not known (it may be written),
// never as not written.
TEST_P(DataRecords, AnOnlineChangeWhoseAnswerIsLostIsHeldAsNotKnown) {
  REQUIRE_SERVERS();
  support::TcpProxy proxy(server_->host, server_->port);
  const auto cut = gormdb::NewDB(gormdb_test::Section(gormdb_test::Via(*server_, proxy.Port())));
  auto trigger = std::make_shared<Trigger>();
  api::WebsocketOptions options;
  options.TriggerTableEventFlows = Recording(trigger);
  Service s(Unique("data-online-cut"), options, cut.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  proxy.CutAnswer("r1", 1);  // the record's id, bound to the UPDATE
  ws.recDataHandle(4, {"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":{"online":true}})");
  ws.Calls().WaitIdle();
  ASSERT_EQ(proxy.Cuts(), 1) << "the UPDATE's answer was not cut";
  const auto held = ws.HeldOnline().Count([] {});
  EXPECT_EQ(held.unknown, 1u) << "the change whose answer was lost is not counted as not known";
  EXPECT_EQ(held.lost, 0u);
  EXPECT_EQ(WaitRow(p, [](const Meter& m) { return m.Online.has_value(); }).Online, true)
      << "the server did not apply the UPDATE whose answer was cut";
}

// The record caches the flows read the table and user through, for one test.
struct FlowCaches {
  FlowCaches() {
    service::flow::RegisterExpressionKinds();
    service::flow::RecordCaches caches;
    caches.GetTable = [](const auto&, auto*, auto*, const std::string&, const std::string& table) -> Value {
      if (table != "meter") throw std::runtime_error("no table " + table);
      return Value::parse(R"({"schema":{"properties":{"fa":{"type":"number"},"online":{"type":"boolean"}}}})");
    };
    caches.GetUser = [](const auto&, auto*, auto*, const std::string&, const std::string& user) {
      return Value{{"id", user}, {"name", "Root"}}.dump();
    };
    service::flow::SetRecordCaches(std::move(caches));
  }
  ~FlowCaches() { service::flow::SetRecordCaches({}); }
};

TEST_P(DataRecords, AnOnlineMessageStartsTheMatchingFlowsAtTheFlowEngine) {
  REQUIRE_SERVERS();
  VESPRIN_REQUIRE_SERVER(etcd, platform::OwnEtcd);
  using flow::FlowRecord;
  using flow::kRun;
  platform::Services platform(etcd);
  auto& engine = *platform.fakes.at("flow-engine");
  auto& flows = *platform.fakes.at("flow");
  engine::RunResponse started;
  started.set_job("job-1");
  engine.Program(kRun, support::FakeReply::Of(started));
  const auto data = service::interfaces::NewDataAquisitionClient(*platform.api);
  FlowCaches caches;

  // As the application wires it.
  api::WebsocketOptions options;
  options.TriggerTableEventFlows = [](const service::context::Context& ctx, service::redisdb::Client& redis,
                                      service::interfaces::DataAquisitionClient& data, apiclient::Client& api,
                                      const std::string& project, const std::string& table, const std::string& type,
                                      Value& fresh, const Value& old, const std::string& op, const std::string& user) {
    service::flow::TriggerTableEventFlows(ctx, &redis, &data, api, project, table, type, fresh,
                                          old.is_null() ? nullptr : &old, op, user);
  };
  Service s(Unique("data-flows"), options, db_.get(), &OwnBroker(), data.get(), platform.api.get());
  const std::string p = MeterProject(s);
  Value expired = FlowRecord("fx", "meter");
  expired["endTime"] = "2001-01-01 00:00:00";
  // Each call goes through the list in order: once a call's last match has
  // started, the flows before it have been decided.
  const Value listed = Value::array({FlowRecord("fo", "other"), expired, FlowRecord("fu", "meter"),
                                     FlowRecord("fa", "meter", {{"eventType", "添加或更新记录时"}})});
  flows.Program("/flow.FlowService/Query", support::FakeReply::Of(platform::Ok(listed.dump(), 4)));

  s.Publish({"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":{"online":true}})");
  const auto runs = engine.WaitForCalls(2, kRun, kWait);
  std::set<std::string> ids;
  for (const auto& call : runs) {
    const auto run = call.Request<engine::RunRequest>();
    const std::string id = Value::parse(run.element()).value("id", "");
    ids.insert(id);
    EXPECT_EQ(call.First("x-request-project"), p);
    EXPECT_EQ(run.projectid(), p);
    EXPECT_EQ(run.config(), R"([{"node":")" + id + R"("}])");
    const Value start = Value::parse(run.variables())[id];
    EXPECT_EQ(start["id"], "r1") << id;
    EXPECT_EQ(start["online"], true) << id;
    EXPECT_EQ(start["_title"], "M1") << id;
    EXPECT_EQ(start["__triggerType__"], "service") << id;
    EXPECT_EQ(start["flowTriggerUser"], kRoot) << id;
  }
  EXPECT_EQ(ids, (std::set<std::string>{"fu", "fa"}));
  EXPECT_EQ(engine.Calls(kRun).size(), 2u) << "a flow of another table, event or time was started";

  const auto marked = flows.Calls("/flow.FlowService/Update");
  ASSERT_EQ(marked.size(), 1u) << "the expired flow was not marked invalid once";
  const auto update = marked[0].Request<::api::UpdateRequest>();
  EXPECT_EQ(update.id(), "fx");
  EXPECT_EQ(Value::parse(update.data()), (Value{{"invalid", true}}));
  EXPECT_EQ(marked[0].First("x-request-project"), p);
  for (const auto& q : flows.Calls("/flow.FlowService/Query")) {
    EXPECT_EQ(q.First("x-request-project"), p);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DataRecords, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// The same on a database server of the test's own, which it stops and starts
// again (same folder, port and login) while the refresh job runs.
class DataRecordsRestart : public OwnDatabase<DataRecords> {};

TEST_P(DataRecordsRestart, ShownValuesQueuedWhileTheDatabaseRestartsLandAndAreAnnouncedOnce) {
  REQUIRE_SERVERS();
  Service s(Unique("data-restart"), {}, db_.get(), &OwnBroker());
  s.Websocket().CheckFreshTimeoutTask("0/1 * * * * ?");
  const std::string p = MeterProject(s);
  Meter r2;
  r2.ID = "r2";
  db_->Save(Background(), p, "meter", r2);
  SeedRecord(s, p, "meter", "r2", R"({"id":"r2","online":false,"_title":"M2","fa":null})");
  WsClient node(s.Port(), Target("tabledata", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"meter","all":true}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "tabledata"), p, 1));
  auto change = [](const char* record, double fa) {
    Value v = Value::parse(R"({"code":200,"data":{"tableId":"meter"}})");
    v["data"]["fa"] = fa;
    v["data"]["tableDataId"] = record;
    v["data"]["uid"] = record;
    return v;
  };
  auto row = [&](const char* record) {
    Meter m;
    db_->FindByID(Background(), p, "meter", Value(record), m);
    return m;
  };

  // A first value goes through, so the SQL client holds connections the
  // restart breaks.
  s.Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":1}})");
  EXPECT_EQ(Value::parse(node.Frame()), change("r1", 1)) << "the live value";
  EXPECT_EQ(Value::parse(node.Frame()), change("r1", 1)) << "the written value, announced";
  EXPECT_EQ(row("r1").Fa, 1.0);

  ASSERT_TRUE(own_->Halt());
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  api::RecordRefresh& q = ws.Refresh();
  // Two values of r1 (the later one wins) and one of r2, each pushed live at once.
  for (const auto& [record, a] : std::vector<std::pair<const char*, double>>{{"r1", 2}, {"r2", 5}, {"r1", 3}}) {
    s.Publish({"data", p, "meter", record}, R"({"fields":{"a":)" + std::to_string(a) + "}}");
    EXPECT_EQ(Value::parse(node.Frame()), change(record, a)) << "the live value";
  }
  // A run with every entry due while the server is down, beside the
  // scheduled ones: nothing may be lost or announced (an announcement now
  // would come before, or beside, those of the written values below).
  q.CheckFreshTimeout(ws.DB, ws.Mq, std::time(nullptr) + 60);

  ASSERT_NO_THROW(own_->Restart());
  std::set<std::string> announced;
  for (int i = 0; i < 2; ++i) {
    const Value frame = Value::parse(node.Frame());
    const std::string record = frame["data"].value("uid", "");
    EXPECT_EQ(frame, change(record.c_str(), record == "r1" ? 3 : 5));
    EXPECT_TRUE(announced.insert(record).second) << record << " was announced twice";
  }
  EXPECT_EQ(announced, (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(row("r1").Fa, 3.0);
  EXPECT_EQ(row("r2").Fa, 5.0);
  EXPECT_EQ(q.Pending(), 0u);

  // A restart between two runs: the connections the client keeps are dead
  // when the next value is written.
  ASSERT_NO_THROW(own_->Restart());
  s.Publish({"data", p, "meter", "r2"}, R"({"fields":{"a":6}})");
  EXPECT_EQ(Value::parse(node.Frame()), change("r2", 6)) << "the live value";
  EXPECT_EQ(Value::parse(node.Frame()), change("r2", 6)) << "the written value, announced";
  EXPECT_EQ(row("r2").Fa, 6.0);
  EXPECT_TRUE(node.Silent(1500ms)) << "a value was announced again";
}

// Saves of sixteen projects hang on a frozen database (every process of the
// server stopped, open connections too): another project's live values
// still reach their subscriber while it is frozen, well within the saves'
// own deadline, which they used to wait out.
TEST_P(DataRecordsRestart, AFrozenDatabaseHoldsNoLiveValueOfAnotherProject) {
  REQUIRE_SERVERS();
  Service s(Unique("data-frozen"), {}, db_.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  WsClient live(s.Port(), Target("data", p, Bearer(s.Token(p, kRoot)), R"([{"tableId":"meter","id":"r1","allTag":true}])"));
  ASSERT_TRUE(WaitCount(*Registry(s, "data"), p, 1));
  std::vector<std::string> writers;
  for (int i = 0; i < 16; ++i) writers.push_back(Unique("frozen-writer"));
  // Each writer's table exists and the client holds connections, so the
  // saves below reach the frozen server.
  for (const std::string& w : writers) s.Publish({"apipermission", w, "x"}, R"({"id":"before"})");
  for (const std::string& w : writers) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    Value rows = Value::array();
    while (rows.empty() && std::chrono::steady_clock::now() < deadline) {
      try {
        db_->FindFilter(Background(), w, "api_permission", gormdb::QueryOption{}, rows);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);  // not created yet
      }
    }
    ASSERT_FALSE(rows.empty()) << "the first report of " << w << " was not saved";
  }
  s.Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":1}})");
  ASSERT_EQ(Value::parse(live.Frame())["data"]["fields"]["a"], 1);

  support::Frozen frozen(own_->Pid());
  for (int round = 0; round < 3; ++round) {
    for (const std::string& w : writers) {
      s.Publish({"apipermission", w, "x"}, R"({"id":"frozen-)" + std::to_string(round) + R"("})");
    }
  }
  s.Publish({"data", p, "meter", "r1"}, R"({"fields":{"a":2}})");
  std::string text;
  // Half a save's deadline: the live value must not wait for any of them.
  ASSERT_EQ(live.Read(text, api::kCallTimeout / 2), WsClient::Got::kFrame)
      << "the live value waited for the saves of the frozen database";
  EXPECT_EQ(Value::parse(text)["data"]["fields"]["a"], 2) << text;
  frozen.Thaw();
}

// Values of failed runs wait one per record and field, the latest winning,
// within the byte bound, and land once the database is back.
TEST_P(DataRecordsRestart, AnOutageHoldsTheLatestValueOfEachFieldWithinTheBound) {
  REQUIRE_SERVERS();
  Service s(Unique("data-held"), {}, db_.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  Meter r2;
  r2.ID = "r2";
  db_->Save(Background(), p, "meter", r2);
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  const std::int64_t now = std::time(nullptr);
  auto entry = [&](const char* record, const char* tag, const char* field, Value v) {
    api::BatchUpdateCache e;
    e.ProjectID = p;
    e.TableID = "meter";
    e.DataID = record;
    e.Time = now;
    e.TagID = tag;
    e.Value = v;
    e.Item[field] = std::move(v);
    return e;
  };
  auto row = [&](const char* record) {
    Meter m;
    db_->FindByID(Background(), p, "meter", Value(record), m);
    return m;
  };
  api::RecordRefresh q;
  q.Append(entry("r1", "a", "fa", 1));
  q.CheckFreshTimeout(ws.DB, ws.Mq, now);
  ASSERT_EQ(row("r1").Fa, 1.0);

  ASSERT_TRUE(own_->Halt());
  for (int i = 2; i <= 20; ++i) {
    q.Append(entry("r1", "a", "fa", i));
    q.Append(entry("r1", "o", "online", i % 2 == 0));
    q.CheckFreshTimeout(ws.DB, ws.Mq, now + i);
    ASSERT_EQ(q.Pending(), 2u) << "after failed run " << i << ": more than one value per field waits";
  }
  // Back to the value written before the outage, which differs from the one waiting.
  q.Append(entry("r1", "a", "fa", 1));
  q.CheckFreshTimeout(ws.DB, ws.Mq, now + 21);
  EXPECT_EQ(q.Pending(), 2u);

  // A bound below one entry: what nothing waits beside is taken, the rest dropped.
  api::RecordRefresh tight(1);
  const auto lines = support::LogLinesOf([&] {
    tight.Append(entry("r2", "a", "fa", 7));
    tight.Append(entry("r2", "a", "fa", 8));
    tight.Append(entry("r2", "o", "online", true));
    service::logger::FlushCounts();
  });
  EXPECT_EQ(tight.Dropped(), 2u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line["level"] == "WARN" && line["msg"] == "记录刷新的待写入值已满,已丢弃 2 条(共 2 条)";
  })) << "the drop was not warned about";
  tight.CheckFreshTimeout(ws.DB, ws.Mq, now);
  EXPECT_EQ(tight.Pending(), 1u) << "the value taken was lost in the outage";

  ASSERT_NO_THROW(own_->Restart());
  q.CheckFreshTimeout(ws.DB, ws.Mq, now + 22);
  tight.CheckFreshTimeout(ws.DB, ws.Mq, now + 22);
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(tight.Pending(), 0u);
  const Meter r1 = row("r1");
  EXPECT_EQ(r1.Fa, 1.0) << "an older value won";
  EXPECT_EQ(r1.Online, true);
  EXPECT_EQ(row("r2").Fa, 7.0);
  EXPECT_EQ(row("r2").Online, std::nullopt);
}

// Online-status changes the database cannot take wait for it, the latest
// winning field by field, and start the flows once, when written.
TEST_P(DataRecordsRestart, OnlineChangesWaitOutAnOutageAndStartTheFlowsOnceWritten) {
  REQUIRE_SERVERS();
  auto trigger = std::make_shared<Trigger>();
  api::WebsocketOptions options;
  options.TriggerTableEventFlows = Recording(trigger);
  Service s(Unique("data-online-held"), options, db_.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  auto change = [&](const std::string& fields) {
    ws.recDataHandle(4, {"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":)" + fields + "}");
    ws.Calls().WaitIdle();
  };
  // The flows started so far, once those on their way have run.
  auto flows = [&] {
    ws.Calls().WaitIdle();
    std::lock_guard lock(trigger->mu);
    return trigger->calls;
  };
  auto row = [&] {
    Meter m;
    db_->FindByID(Background(), p, "meter", Value("r1"), m);
    return m;
  };
  auto expect_written = [&](double fa, const char* when) {
    const Meter m = row();
    EXPECT_EQ(m.Online, true) << when;
    EXPECT_EQ(m.Fa, fa) << when;
    const auto calls = flows();
    ASSERT_EQ(calls.size(), 2u) << when << ": the flows did not start once each";
    std::set<std::string> events;
    for (const auto& [fresh, old] : calls) {
      events.insert(fresh["extFlowType"].get<std::string>());
      EXPECT_EQ(fresh["online"], true) << when;
      EXPECT_EQ(fresh["fa"], fa) << when;
      EXPECT_EQ(old["online"], false) << when;
    }
    EXPECT_EQ(events, (std::set<std::string>{"工作表记录修改", "新增或更新记录时"})) << when;
    std::lock_guard lock(trigger->mu);
    trigger->calls.clear();
  };

  // Retried by the job once the database is back.
  ASSERT_TRUE(own_->Halt());
  change(R"({"online":false,"fa":5})");
  change(R"({"online":true})");
  ws.CheckFreshTimeout();
  EXPECT_TRUE(flows().empty()) << "flows started for a change that was not written";
  ASSERT_NO_THROW(own_->Restart());
  ws.CheckFreshTimeout();
  expect_written(5, "retried");
  ws.CheckFreshTimeout();
  EXPECT_TRUE(flows().empty()) << "the written change was written again";

  // Taken along by the record's next change, before any retry.
  ASSERT_TRUE(own_->Halt());
  change(R"({"online":false,"fa":6})");
  ASSERT_NO_THROW(own_->Restart());
  change(R"({"online":true})");
  expect_written(6, "taken along");
  ws.CheckFreshTimeout();
  EXPECT_TRUE(flows().empty()) << "the change taken along was written again";
  EXPECT_EQ(ws.HeldOnline().Bytes(), 0u);
}

// A record's shown value and its online change held through a seven-second
// outage, with the statement log at its default level: the outage is said
// as it starts (the statement that could not reach the server, naming it,
// and each write held) and as it ends (each written), not at each try.
TEST_P(DataRecordsRestart, AnOutageIsSaidOnceAsHeldAndOnceAsWritten) {
  REQUIRE_SERVERS();
  const auto logged = LoggedDB();
  Service s(Unique("data-said"), {}, logged.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  api::RecordRefresh& q = ws.Refresh();
  const std::int64_t now = std::time(nullptr);
  auto value = [&](int v) {
    api::BatchUpdateCache e;
    e.ProjectID = p;
    e.TableID = "meter";
    e.DataID = "r1";
    e.Time = now;
    e.TagID = "a";
    e.Value = v;
    e.Item["fa"] = v;
    q.Append(std::move(e));
  };
  value(1);  // the client's connections open
  q.CheckFreshTimeout(ws.DB, ws.Mq, now);
  ASSERT_EQ(WaitRow(p, [](const Meter& m) { return m.Fa == 1.0; }).Fa, 1.0);

  ASSERT_TRUE(own_->Halt());
  bool restarted = false;
  auto lines = support::LogLinesOf([&] {
    value(2);
    ws.recDataHandle(4, {"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":{"online":true}})");
    ws.Calls().WaitIdle();
    for (int i = 1; i <= 7; ++i) {
      q.CheckFreshTimeout(ws.DB, ws.Mq, now + i);
      ws.CheckFreshTimeout();
      std::this_thread::sleep_for(1s);
    }
    try {
      own_->Restart();
      restarted = true;
    } catch (const std::exception&) {
    }
    // A connection the restart broke may fail the first try.
    for (int i = 0; i < 3 && (ws.HeldOnline().Bytes() > 0 || q.Pending() > 0); ++i) {
      q.CheckFreshTimeout(ws.DB, ws.Mq, now + 8 + i);
      ws.CheckFreshTimeout();
    }
    service::logger::FlushCounts();
  });
  ASSERT_TRUE(restarted);
  EXPECT_EQ(ws.HeldOnline().Bytes(), 0u) << "the online change is still held";
  EXPECT_EQ(q.Pending(), 0u) << "the value is still held";
  const Meter m = WaitRow(p, [](const Meter& m) { return m.Fa == 2.0 && m.Online == true; });
  EXPECT_EQ(m.Fa, 2.0) << "the held value was not written after the outage";
  EXPECT_EQ(m.Online, true) << "the held online change was not written after the outage";

  // The process's one warning of online changes without a flow trigger
  // comes with the first such change written, in this test when the
  // tests before it wrote none: it says nothing of the outage.
  std::erase_if(lines, [](const auto& line) {
    return line.value("msg", "").starts_with("no flow trigger connected");
  });
  std::string all;
  for (const auto& line : lines) all += line.dump() + "\n";
  auto count = [&](const std::string& msg) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line["msg"] == msg; });
  };
  EXPECT_EQ(count("1 个设备记录字段的更新等待数据库"), 1) << all;
  EXPECT_EQ(count("等待数据库的设备记录更新已写入"), 1) << all;
  EXPECT_EQ(count("设备(r1)的在线状态修改等待数据库"), 1) << all;
  EXPECT_EQ(count("设备(r1)等待数据库的在线状态修改已写入"), 1) << all;
  // Those four and the statement that could not reach the server.
  EXPECT_LE(lines.size(), 5u) << all;
  const std::string port = std::to_string(server_->port);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line.value("detail", "").find(":" + port) != std::string::npos;
  })) << "no line names the server\n" << all;
}

// A refresh run whose COMMIT the frozen server never answers: its values
// may be written all the same, and stay counted so while later runs fail
// before reaching the server; a value those runs alone carried was not
// written. Once the server goes on, both land.
TEST_P(DataRecordsRestart, ValuesOfACutCommitMayBeWritten) {
  REQUIRE_SERVERS();
  Service s(Unique("data-commit"), {}, db_.get(), &OwnBroker());
  const std::string p = MeterProject(s);
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  const std::int64_t now = std::time(nullptr);
  auto entry = [&](const char* tag, const char* field, Value v) {
    api::BatchUpdateCache e;
    e.ProjectID = p;
    e.TableID = "meter";
    e.DataID = "r1";
    e.Time = now;
    e.TagID = tag;
    e.Value = v;
    e.Item[field] = std::move(v);
    return e;
  };
  // The server frozen once the transaction's statements have run.
  std::optional<support::Frozen> frozen;
  struct FreezingAtCommit : gormdb::Client {
    gormdb::Client& db;
    std::function<void()> freeze;
    FreezingAtCommit(gormdb::Client& d, std::function<void()> f) : db(d), freeze(std::move(f)) {}
    void Transaction(const service::context::Context& ctx,
                     const std::function<void(gormdb::SimpleClient&)>& fc) override {
      db.Transaction(ctx, [&](gormdb::SimpleClient& tx) {
        fc(tx);
        freeze();
      });
    }
  } cutting(ws.DB, [&] { frozen.emplace(own_->Pid()); });
  api::RecordRefresh q;
  const auto run_under_second = [&](gormdb::Client& db, std::int64_t at) {
    auto [ctx, cancel] = Background().WithTimeout(1s);
    q.CheckFreshTimeout(db, ws.Mq, at, ctx);
    cancel();
  };
  q.Append(entry("a", "fa", 1));
  run_under_second(cutting, now);
  ASSERT_TRUE(frozen.has_value());
  EXPECT_EQ(q.Pending(), 1u);
  EXPECT_EQ(q.MayBeWritten(), 1u) << "the value of the cut COMMIT";

  q.Append(entry("o", "online", true));
  run_under_second(ws.DB, now + 1);
  EXPECT_EQ(q.Pending(), 2u);
  EXPECT_EQ(q.MayBeWritten(), 1u) << "a run that never reached the server changed what is known";

  frozen.reset();
  q.CheckFreshTimeout(ws.DB, ws.Mq, now + 2);
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(q.MayBeWritten(), 0u);
  Meter m;
  db_->FindByID(Background(), p, "meter", Value("r1"), m);
  EXPECT_EQ(m.Fa, 1.0);
  EXPECT_EQ(m.Online, true);
}

INSTANTIATE_TEST_SUITE_P(Servers, DataRecordsRestart, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// A server of the test's own that can refuse every write while it runs,
// as a standby after a fail-over does (PostgreSQL: read-only transactions
// by default, MariaDB: read_only, the service logged in without the right
// to pass it).
class RefusingServer : public OwnDatabase<DataRecords> {
 protected:
  void SetUp() override {
    OwnDatabase<DataRecords>::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (std::string(GetParam()) == "mariadb") {
      limited_ = *server_;
      limited_.user = Unique("w");
      limited_.password = "pw-" + limited_.user;
      for (const char* host : {"'127.0.0.1'", "'localhost'"}) {
        const std::string account = "'" + limited_.user + "'@" + host;
        Admin()->Exec("CREATE USER " + account + " IDENTIFIED BY '" + limited_.password + "'", {});
        Admin()->Exec("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX ON *.* TO " + account, {});
      }
      server_ = &limited_;
      db_ = gormdb::NewDB(gormdb_test::Section(*server_));
    }
  }
  std::unique_ptr<gormdb::Conn> Admin() {
    const support::ServerInfo& own = own_->Info();
    if (std::string(GetParam()) == "postgres") {
      return gormdb::DialPostgres("host=" + own.socket_dir + " port=" + std::to_string(own.port) +
                                  " user=postgres dbname=postgres");
    }
    gormdb::MySQLSettings root;
    root.User = "root";
    root.Net = "unix";
    root.Addr = own.socket;
    return gormdb::DialMySQL(root);
  }
  // Every session refuses writes from now on (or takes them again), those
  // the service's pool holds open too.
  void ReadOnly(bool on) {
    const std::string value = on ? "on" : "off";
    if (std::string(GetParam()) == "postgres") {
      auto admin = Admin();
      admin->Exec("ALTER SYSTEM SET default_transaction_read_only = " + value, {});
      admin->Query("SELECT pg_reload_conf()", {});
      // A backend takes the new setting before its next statement once the
      // server has passed it on; a new session shows it has.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      for (;;) {
        auto probe = gormdb::DialPostgres(gormdb_test::Section(*server_).Postgres.DSN());
        const gormdb::Rows rows = probe->Query("SHOW default_transaction_read_only", {});
        if (rows.Values.at(0).at(0) == value) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never took the setting";
        std::this_thread::sleep_for(20ms);
      }
    } else {
      Admin()->Exec("SET GLOBAL read_only = " + value, {});
    }
  }
  // An API permission report with that id, handled.
  static void Report(api::WebsocketService& ws, const std::string& p, const std::string& id) {
    ws.handlerPermission(3, {"apipermission", p, "x"}, R"({"id":")" + id + R"(","url":"/core/)" + id + R"("})");
    ws.Calls().WaitIdle();
  }
  std::size_t Permissions(const std::string& p) {
    std::vector<service::entitys::APIPermission> rows;
    db_->FindFilter(Background(), p, "api_permission", gormdb::QueryOption{}, rows);
    return rows.size();
  }
  // The meter project of `s`, its storage made while the server takes
  // writes: the first API permission record saved.
  std::string Stored(Service& s) {
    const std::string p = MeterProject(s);
    Report(static_cast<api::WebsocketService&>(s.Websocket()), p, "before");
    EXPECT_EQ(Permissions(p), 1u) << "the record made before the refusal was not saved";
    return p;
  }
  support::ServerInfo limited_;
};

// Each writer against a server that refuses every write: what was accepted
// is held, as in an outage, counted at the stop, and lands once the server
// takes writes again.
TEST_P(RefusingServer, EveryWriterHoldsWhatTheServerRefusesAndWritesItOnceItCan) {
  REQUIRE_SERVERS();
  Service s(Unique("data-read-only"), {}, db_.get(), &OwnBroker());
  const std::string p = Stored(s);
  if (HasFailure()) return;
  Meter r2;
  r2.ID = "r2";
  db_->Save(Background(), p, "meter", r2);
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  auto report = [&](const std::string& id) { Report(ws, p, id); };
  auto permissions = [&] { return Permissions(p); };

  ReadOnly(true);
  if (HasFatalFailure()) return;
  const std::int64_t now = std::time(nullptr);
  api::RecordRefresh& q = ws.Refresh();
  api::BatchUpdateCache value;
  value.ProjectID = p;
  value.TableID = "meter";
  value.DataID = "r2";
  value.Time = now;
  value.TagID = "a";
  value.Value = 7;
  value.Item["fa"] = 7;
  q.Append(value);
  q.CheckFreshTimeout(ws.DB, ws.Mq, now);
  ws.recDataHandle(4, {"data", p, "meter", "r1"}, R"({"onlineType":"online","fields":{"online":true}})");
  ws.Calls().WaitIdle();
  report("during");
  ws.CheckFreshTimeout();
  EXPECT_EQ(q.Pending(), 1u) << "the refresh dropped a value the server refused";
  EXPECT_GT(ws.HeldOnline().Bytes(), 0u) << "the online change was dropped";
  EXPECT_GT(ws.HeldPermissionRecords().Bytes(), 0u) << "the API permission record was dropped";
  const auto online = ws.HeldOnline().Count([] {});
  const auto records = ws.HeldPermissionRecords().Count([] {});
  EXPECT_EQ(online.lost + online.unknown + records.lost + records.unknown, 2u) << "a held write is not counted";

  ReadOnly(false);
  if (HasFatalFailure()) return;
  q.CheckFreshTimeout(ws.DB, ws.Mq, now + 1);
  ws.CheckFreshTimeout();
  EXPECT_EQ(q.Pending(), 0u);
  Meter m;
  db_->FindByID(Background(), p, "meter", Value("r2"), m);
  EXPECT_EQ(m.Fa, 7.0);
  db_->FindByID(Background(), p, "meter", Value("r1"), m);
  EXPECT_EQ(m.Online, true);
  EXPECT_EQ(permissions(), 2u);
  EXPECT_EQ(ws.HeldOnline().Bytes(), 0u);
  EXPECT_EQ(ws.HeldPermissionRecords().Bytes(), 0u);
}

// A server that refuses every write for its state, with the statement log
// at its default level, is said as an outage: once as it starts, naming the
// server, not a line a statement at each try, and a read it still answers
// does not end it. The record is said once as held and once as saved.
TEST_P(RefusingServer, ARefusingServerIsSaidOnceAsAnOutage) {
  REQUIRE_SERVERS();
  const auto logged = LoggedDB();
  Service s(Unique("data-refusing-said"), {}, logged.get(), &OwnBroker());
  const std::string p = Stored(s);
  if (HasFailure()) return;
  auto& ws = static_cast<api::WebsocketService&>(s.Websocket());
  auto report = [&](const std::string& id) { Report(ws, p, id); };
  auto permissions = [&] { return Permissions(p); };

  ReadOnly(true);
  if (HasFatalFailure()) return;
  const auto lines = support::LogLinesOf([&] {
    report("during");
    // Tries further apart than the fold of a line, each after a read.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1100ms);
      Meter m;
      logged->FindByID(Background(), p, "meter", Value("r1"), m);
      ws.CheckFreshTimeout();
    }
    ReadOnly(false);
    ws.CheckFreshTimeout();
    service::logger::FlushCounts();
  });
  EXPECT_EQ(ws.HeldPermissionRecords().Bytes(), 0u) << "the record is still held";
  EXPECT_EQ(permissions(), 2u) << "the held record was not saved";
  std::string all;
  for (const auto& line : lines) all += line.dump() + "\n";
  const std::string server = server_->host + ":" + std::to_string(server_->port);
  std::size_t statements = 0;
  for (const auto& line : lines) {
    if (line["msg"].get<std::string>().find("[rows:") == std::string::npos) continue;
    ++statements;
    EXPECT_NE(line.value("detail", "").find(server + " refusing statements"), std::string::npos)
        << "the outage does not name the server\n" << all;
  }
  EXPECT_EQ(statements, 1u) << all;
  auto count = [&](const std::string& msg) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line["msg"] == msg; });
  };
  EXPECT_EQ(count("项目 " + p + " 的 1 条api越权调用记录等待数据库"), 1) << all;
  EXPECT_EQ(count("项目 " + p + " 等待数据库的 1 条api越权调用记录已保存"), 1) << all;
  EXPECT_LE(lines.size(), 3u) << all;
}

// A deadlock, as each server reports it, is the server's refusal: the
// transaction it ended may go through when tried again.
TEST_P(RefusingServer, ADeadlockIsTheServersRefusal) {
  REQUIRE_SERVERS();
  const std::string p = Project("deadlock");
  db_->CreateDB(p);
  db_->CreateTable(Background(), p, "meter", gormdb::ModelOf(Meter{}));
  for (const char* id : {"r1", "r2"}) {
    Meter m;
    m.ID = id;
    db_->Save(Background(), p, "meter", m);
  }
  const std::string table = gormdb::TableRef(db_->DB().Dialector(), p, "meter");
  auto dial = [&] {
    if (std::string(GetParam()) == "postgres") return gormdb::DialPostgres(gormdb_test::Section(*server_).Postgres.DSN());
    return gormdb::DialMySQL(gormdb::ParseMySQLDSN(gormdb_test::Section(*server_).MySQL.DSN()));
  };
  auto a = dial();
  auto b = dial();
  const auto update = [&](gormdb::Conn& c, const char* id) {
    c.Exec("UPDATE " + table + " SET fa = 1 WHERE id = ?", {std::string(id)});
  };
  a->Exec("BEGIN", {});
  b->Exec("BEGIN", {});
  update(*a, "r1");
  update(*b, "r2");
  std::exception_ptr a_failed;
  std::thread waits([&] {
    try {
      update(*a, "r2");
    } catch (...) {
      a_failed = std::current_exception();
    }
  });
  std::exception_ptr b_failed;
  // Whichever of the two waits first, the second wait closes the circle.
  try {
    update(*b, "r1");
  } catch (...) {
    b_failed = std::current_exception();
  }
  if (!b_failed) b->Exec("ROLLBACK", {});  // a's wait ends once b's row is free
  waits.join();
  ASSERT_TRUE(a_failed || b_failed) << "no deadlock";
  try {
    std::rethrow_exception(a_failed ? a_failed : b_failed);
  } catch (const std::exception& e) {
    EXPECT_EQ(gormdb::RefusalOf(e), gormdb::Refusal::Server) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RefusingServer, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// The refresh's unit at the stop is a record field's value, whether the
// values wait in the queue or are held after a failed run (the later value
// of a field replaces the earlier), so both forms of the stop count alike.
TEST(RecordRefreshCounts, OneValueARecordFieldQueuedOrHeld) {
  api::RecordRefresh q;
  const std::int64_t now = std::time(nullptr);
  auto entry = [&](int record, const char* field, int v) {
    api::BatchUpdateCache e;
    e.ProjectID = "p";
    e.TableID = "meter";
    e.DataID = "r" + std::to_string(record);
    e.Time = now;
    e.Item[field] = v;
    return e;
  };
  for (int i = 0; i < 18; ++i) q.Append(entry(i % 5, "total", i));
  q.Append(entry(0, "fa", 1));
  q.Append(entry(0, "fa", 2));
  const auto counted = [&] {
    const api::RecordRefresh::Left left = q.Count();
    return std::vector<std::size_t>{left.lost, left.unknown};
  };
  EXPECT_EQ(counted(), (std::vector<std::size_t>{6, 0})) << "queued values counted raw";
  struct Down : gormdb::Client {
    void Transaction(const service::context::Context&, const std::function<void(gormdb::SimpleClient&)>&) override {
      throw std::runtime_error("failed to connect to postgres: connection refused");
    }
  } down;
  tests::support::NullMQ mq;
  q.CheckFreshTimeout(down, mq, now);
  EXPECT_EQ(counted(), (std::vector<std::size_t>{6, 0})) << "held values counted otherwise than queued ones";
}

}  // namespace
}  // namespace tests::ws
