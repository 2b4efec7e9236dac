// The read-through caches with a real Redis, the fake core service behind
// the real data-access interface where the platform client has the
// operation, and a stand-in data access where it does not yet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/cache/cache.h"
#include "service/cache/department/department.h"
#include "service/cache/flight.h"
#include "service/cache/flow/flow.h"
#include "service/cache/store.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/tag/tag.h"
#include "service/cache/user/user.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/redisdb/client.h"
#include "tests/apiclient/platform.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"

namespace tests::platform {
namespace {

namespace cache = service::cache;
namespace entitys = service::entitys;
using service::json::Value;
using support::FakeReply;

// Drives lookups that go from a process-wide local store to a Redis hash and then to the platform,
// and checks what each step leaves behind. The tests plant and read Redis fields directly and
// count the platform's calls, which tells them which layer answered. Most hashes are named by the
// project and a kind, with the id as the field, so a fresh project name separates the tests in
// both layers. Time in the local stores comes from a replaceable clock, so expiry and remembered
// failures need no waiting. The later tests hold the platform's reply at a gate to line up
// concurrent misses, and the last ones exercise the local store alone, with the byte bound that
// stores share.
const service::context::Context& Ctx() { return service::context::Background(); }

// A project of its own for every test, so that the process-wide local
// stores never answer one test from another's entries.
std::string NewProject() {
  // The process id separates test processes that use one Redis, the counter the tests within a
  // process. The name holds no colon, since a key part with a colon is refused.
  static std::atomic<int> n{0};
  return "cachetest" + std::to_string(::getpid()) + "x" + std::to_string(++n);
}

std::unique_ptr<service::redisdb::Client> Connect(const support::ServerInfo& server) {
  service::redisdb::Redis config;
  config.Addrs = {server.Address()};
  return service::redisdb::NewRedisDB(config);
}

// The caches' clock, moved by hand.
struct FakeClock {
  cache::Clock::time_point now = cache::Clock::now();
  // Lookups may read the clock from other threads than the one that moves it, so now is read and
  // changed under this lock.
  std::mutex mu;
  FakeClock() {
    // The clock is process-wide and holds this object's address, so a test may have only one
    // FakeClock at a time, and it must stay where it was built.
    cache::SetClock([this] {
      std::lock_guard lock(mu);
      return now;
    });
  }
  // Takes the lambda out before now and mu are destroyed; left in place, the next lookup would
  // read a dead object.
  ~FakeClock() { cache::SetClock({}); }
  void Advance(cache::Clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

// The platform for the kinds the platform client cannot reach yet: answers
// Get by (table name, id) and Query by table name, and counts the calls.
class StandInData : public service::interfaces::DataAquisitionClient {
 public:
  // Keyed by table name and id only. The argument between them is ignored, so one answer serves
  // every project a test makes up.
  std::map<std::pair<std::string, std::string>, std::string> gets;
  std::map<std::string, std::string> queries;
  // Not guarded, unlike the atomic count, so Query may only be called from one thread at a time.
  std::vector<Value> seenQueries;
  std::atomic<int> calls{0};

  std::string Get(const service::interfaces::Ctx&, const std::string& tableName, const std::string&,
                  const std::string& id, Value* result) override {
    // Counted before the search, so a call that ends in "no such ..." counts as well.
    ++calls;
    auto it = gets.find({tableName, id});
    if (it == gets.end()) throw std::runtime_error("no such " + tableName);
    // The caller may want only the text. What is returned is the programmed text itself, not the
    // parsed value encoded again, so a test can compare the bytes that reach Redis with it.
    if (result != nullptr) *result = Value::parse(it->second);
    return it->second;
  }
  std::int64_t Query(const service::interfaces::Ctx&, const std::string& tableName, const std::string&,
                     const Value& query, Value* result) override {
    ++calls;
    seenQueries.push_back(query);
    auto it = queries.find(tableName);
    if (it == queries.end()) throw std::runtime_error("no such " + tableName);
    if (result != nullptr) *result = Value::parse(it->second);
    // The rows go out through result; the returned number is 0 however many there are.
    return 0;
  }
};

// Forwards the hash commands to Redis and notes them in order.
class RecordingRedis : public service::redisdb::Client {
 public:
  explicit RecordingRedis(service::redisdb::Client& real) : real_(real) {}
  // Holds writes only, since HGet passes through unlogged. Each is noted before it is forwarded,
  // so one that Redis refuses is still listed.
  std::vector<std::string> log;

  std::string HGet(const service::context::Context& ctx, std::string_view key, std::string_view field) override {
    return real_.HGet(ctx, key, field);
  }
  bool HMSet(const service::context::Context& ctx, std::string_view key,
             const std::map<std::string, std::string>& values) override {
    log.push_back("HMSET " + std::string(key));
    return real_.HMSet(ctx, key, values);
  }
  bool HSetNX(const service::context::Context& ctx, std::string_view key, std::string_view field,
              std::string_view value) override {
    log.push_back("HSETNX " + std::string(key) + " " + std::string(field) + " " + std::string(value));
    return real_.HSetNX(ctx, key, field, value);
  }
  std::int64_t HDel(const service::context::Context& ctx, std::string_view key,
                    const std::vector<std::string>& fields) override {
    log.push_back("HDEL " + std::string(key));
    return real_.HDel(ctx, key, fields);
  }

 private:
  service::redisdb::Client& real_;
};

// A missing field arrives as the exception Nil and becomes a marker that tests can compare as
// text. Other errors, such as a key of the wrong type, are not caught here.
std::string Field(service::redisdb::Client& redis, const std::string& key, const std::string& field) {
  try {
    return redis.HGet(Ctx(), key, field);
  } catch (const service::redisdb::Nil&) {
    return "<missing>";
  }
}

// A macro, so that etcd and core are declared in the test's own body and live until its end. A
// test can use it once and must not give these names to variables of its own.
#define REQUIRE_CORE(core)                 \
  VESPRIN_REQUIRE_SERVER(etcd, OwnEtcd); \
  Core core(etcd)

// ---- table records, through the real data access and the fake core

TEST(TableDataCacheTest, ReadsLocalThenRedisThenPlatformAndWritesBack) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  REQUIRE_CORE(core);
  FakeClock clock;
  auto redis = Connect(server);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const std::string p = NewProject();
  core.fake->Program("/core.TableDataService/Get", FakeReply::Of(Ok(R"({"id":"r1","name":"pump"})")));

  Value record;
  EXPECT_EQ(cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "r1", record), R"({"id":"r1","name":"pump"})");
  EXPECT_EQ(record["name"], "pump");
  EXPECT_EQ(core.fake->Calls("/core.TableDataService/Get").size(), 1u);
  EXPECT_EQ(Field(*redis, p + ":t1", "r1"), R"({"id":"r1","name":"pump"})") << "written back";

  // Local hit: neither Redis nor the platform is asked.
  redis->HSet(Ctx(), p + ":t1", {{"r1", R"({"id":"r1","name":"changed"})"}});
  // Redis and the local entry now differ, so the name tells which one answered. The entry was
  // stored by a lookup for a Value and is read here as a struct: one local entry serves both
  // types.
  entitys::TableFunctionDataSchemaStruct typed;
  cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "r1", typed);
  EXPECT_EQ(typed.Name, "pump");

  // Past 60 s (before any sweep) the Redis field answers, the platform is not asked.
  clock.Advance(std::chrono::seconds(61));
  cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "r1", typed);
  EXPECT_EQ(typed.Name, "changed");
  EXPECT_EQ(core.fake->Calls("/core.TableDataService/Get").size(), 1u);
}

TEST(TableDataCacheTest, RecordIdsOfAnyKindBecomeTheirText) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  REQUIRE_CORE(core);
  auto redis = Connect(server);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const std::string p = NewProject();
  // The fields are planted under the text each id should become: 12 is "12", 1.5 is "1.5" and true
  // is "true". Any other text would miss the field and show up as a platform call below.
  redis->HSet(Ctx(), p + ":t1", {{"12", R"({"name":"a"})"}, {"1.5", R"({"name":"b"})"}, {"true", R"({"name":"c"})"}});
  for (const auto& [id, name] : std::vector<std::pair<Value, std::string>>{{12, "a"}, {1.5, "b"}, {true, "c"}}) {
    Value record;
    cache::table_data::Get(Ctx(), *redis, *data, p, "t1", id, record);
    EXPECT_EQ(record["name"], name) << id.dump();
  }
  // A list gives the empty text, whose field is missing; the platform client refuses it.
  Value record;
  EXPECT_EQ(Failure([&] { cache::table_data::Get(Ctx(), *redis, *data, p, "t1", Value::array(), record); }),
            "查询接口错误,调用表记录详情grpc错误,id为空");
  // Covers the whole test: the three hits came from Redis, and the empty id was refused before a
  // request was sent.
  EXPECT_TRUE(core.fake->Calls("/core.TableDataService/Get").empty());
}

TEST(TableDataCacheTest, NullFieldIsAnEmptyRecordAndABadOneFailsAfterTheWriteBack) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  REQUIRE_CORE(core);
  auto redis = Connect(server);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const std::string p = NewProject();

  // For records the text null counts as found and empty. The table schemas further down treat the
  // same text as a miss.
  redis->HSet(Ctx(), p + ":t1", {{"n", "null"}});
  entitys::TableFunctionDataSchemaStruct record;
  EXPECT_EQ(cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "n", record), "null");
  EXPECT_TRUE(record.Name.empty());
  // With the field gone, only the local copy can still answer "null".
  redis->HDel(Ctx(), p + ":t1", {"n"});
  EXPECT_EQ(cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "n", record), "null") << "kept locally";
  EXPECT_TRUE(core.fake->Calls("/core.TableDataService/Get").empty());

  // A JSON string parses but is not a record, so the failure comes at decoding, when the reply's
  // bytes are already in Redis.
  core.fake->Program("/core.TableDataService/Get", FakeReply::Of(Ok(R"("not a record")")));
  const std::string text = Failure([&] { cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "bad", record); });
  // Only the start is compared, as the rest is the decoder's own wording.
  EXPECT_EQ(text.rfind("解序列化工作表记录错误,", 0), 0u) << text;
  EXPECT_EQ(Field(*redis, p + ":t1", "bad"), R"("not a record")");
  // The bad text is now read back from Redis and fails again, without a second platform call.
  EXPECT_NE(Failure([&] { cache::table_data::Get(Ctx(), *redis, *data, p, "t1", "bad", record); }), "");
  EXPECT_EQ(core.fake->Calls("/core.TableDataService/Get").size(), 1u) << "nothing stored locally, Redis answers";
}

TEST(TableDataCacheTest, ARedisFailureEndsTheLookup) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto redis = Connect(server);
  StandInData data;
  const std::string p = NewProject();
  // Hashes that are no hashes: every read fails with the server's WRONGTYPE.
  for (const std::string key : {":t1", ":table", ":user"}) redis->Set(Ctx(), p + key, "plain", {});
  Value out;
  const std::string records = Failure([&] { cache::table_data::Get(Ctx(), *redis, data, p, "t1", "r1", out); });
  const std::string tables = Failure([&] { cache::table::Get(Ctx(), *redis, data, p, "t1", out); });
  const std::string users = Failure([&] { cache::user::Get(Ctx(), *redis, data, p, "u1"); });
  for (const auto& text : {records, tables, users}) {
    EXPECT_EQ(text.rfind("查询内存数据库错误,WRONGTYPE", 0), 0u) << text;
  }
  // An error from Redis is not a miss: the platform is not asked in its place, by any of the three
  // caches.
  EXPECT_EQ(data.calls, 0);
}

TEST(CacheKeysTest, IdsThatWouldNameAnotherHashAreRefused) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto redis = Connect(server);
  StandInData data;
  const std::string p = NewProject();
  // A real entry that a record lookup could reach: records of a table live in the hash named by
  // project and table, so the table id "loginInfo" would name this very hash.
  redis->HSet(Ctx(), p + ":loginInfo", {{"root", R"({"secret":1})"}});
  Value out;
  // "loginInfo" and "user" are hashes the caches keep for themselves, and "lock" is the ending of
  // lock hashes. "a:b" would blur the parts: project "p" with table "a:b" and project "p:a" with
  // table "b" would both give "p:a:b".
  for (const std::string table : {"loginInfo", "user", "a:b", "lock"}) {
    EXPECT_EQ(Failure([&] { cache::table_data::Get(Ctx(), *redis, data, p, table, "root", out); }),
              "缓存键无效," + table);
  }
  EXPECT_EQ(Failure([&] { cache::table_data::Get(Ctx(), *redis, data, "a:b", "t", "1", out); }), "缓存键无效,a:b");
  // Here "lock" is the fixed ending of a department's lock hash and is allowed; above it stood in
  // the place of a table id.
  EXPECT_EQ(cache::Key({"p", "d1", "dept", "lock"}), "p:d1:dept:lock");
  EXPECT_EQ(data.calls, 0);
}

// ---- table schemas

TEST(TableCacheTest, NullFieldGoesToThePlatformAndTheEntryIsCopiedOrDecodedByType) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto redis = Connect(server);
  StandInData data;
  const std::string p = NewProject();
  const std::string schema = R"({"id":"t1","title":"Pumps","device":{"tags":[{"id":"a","fixed":2}]}})";
  data.gets[{"table", "t1"}] = schema;
  // Unlike a record's field, a schema's "null" does not count as found: the lookup goes on to the
  // platform and replaces it.
  redis->HSet(Ctx(), p + ":table", {{"t1", "null"}});

  entitys::TableFunctionSchemaStruct typed;
  cache::table::Get(Ctx(), *redis, data, p, "t1", typed);
  EXPECT_EQ(typed.Title, "Pumps");
  EXPECT_EQ(data.calls, 1);
  EXPECT_EQ(Field(*redis, p + ":table", "t1"), schema) << "the platform's answer overwrites \"null\"";

  // The entry is now read as the type that stored it, as another struct and as a plain Value. The
  // count of 1 at the end shows that no type needs a fetch of its own.
  entitys::TableFunctionSchemaStruct again;
  cache::table::Get(Ctx(), *redis, data, p, "t1", again);
  EXPECT_EQ(again.Device.Tags.at(0).ID, "a");
  entitys::TableSchema other;
  cache::table::Get(Ctx(), *redis, data, p, "t1", other);
  EXPECT_EQ(other.Title, "Pumps");
  Value generic;
  cache::table::Get(Ctx(), *redis, data, p, "t1", generic);
  EXPECT_EQ(generic, Value::parse(schema));
  EXPECT_EQ(data.calls, 1);

  data.gets.clear();
  EXPECT_EQ(Failure([&] { cache::table::Get(Ctx(), *redis, data, p, "t2", generic); }),
            "查询接口错误,no such table");
}

// ---- tags

entitys::Tag TagOf(const std::string& json) {
  entitys::Tag t;
  service::json::Unmarshal(json, t);
  return t;
}

TEST(TagMergeTest, TheRecordsSetMembersOverTheModel) {
  const std::string model = R"({"id":"t1","name":"Temp","fixed":2,
    "rules":{"high":80,"low":10,"hhigh":95,"highSetting":{"a":1}},
    "timeoutWarn":{"level":"L","warnInterval":30},
    "showInTableSetting":{"showInTable":true,"selectFieldKey":"f"},
    "showSetting":{"unit":"C"},"notExtend":true,"logic":{"x":1}})";
  // Each case lays a record's tag over the same model and looks at one member. Values that are
  // empty for their type leave the model's in place: a fixed of 0, a notExtend of false, an empty
  // name and an empty logic object all count as not set.
  struct Case {
    const char* node;
    const char* member;  // JSON key of the merged tag to compare
    // JSON text, parsed before the comparison, hence the quotes inside the strings.
    const char* want;
  } cases[] = {
      {R"({"id":"t1"})", "fixed", "2"},
      {R"({"id":"t1","fixed":0})", "fixed", "2"},
      {R"({"id":"t1","fixed":1})", "fixed", "1"},
      {R"({"id":"t1","rules":{"high":90}})", "rules",
       R"({"llow":null,"low":null,"hhigh":null,"high":90,"llowSetting":null,"lowSetting":null,"hhighSetting":null,"highSetting":null,"globalSetting":null})"},
      {R"({"id":"t1","rules":{"highSetting":{"b":2}}})", "rules",
       R"({"llow":null,"low":10,"hhigh":95,"high":80,"llowSetting":null,"lowSetting":null,"hhighSetting":null,"highSetting":{"a":1},"globalSetting":null})"},
      {R"({"id":"t1","timeoutWarn":{"level":"H"}})", "timeoutWarn", R"("L")"},
      {R"({"id":"t1","timeoutWarn":{"level":"H","warnInterval":5}})", "timeoutWarn", R"("H")"},
      {R"({"id":"t1","showInTableSetting":{"showInTable":false,"selectFieldKey":""}})", "showInTableSetting",
       R"("f")"},
      {R"({"id":"t1","showSetting":{"unit":"F"}})", "showSetting", R"("C")"},
      {R"({"id":"t1","notExtend":false})", "notExtend", "true"},
      {R"({"id":"t1","logic":{}})", "logic", R"({"x":1})"},
      {R"({"id":"t1","name":""})", "name", R"("Temp")"},
      {R"({"id":"t1","name":"Outlet"})", "name", R"("Outlet")"},
  };
  // The nested members are not merged field by field. Rules with a "high" replace the model's as a
  // whole, so low 10 and hhigh 95 turn into null, while rules with nothing but a highSetting are
  // dropped and the model's stay. A timeoutWarn with level "H" alone loses to the model's "L";
  // with a warnInterval of 5 it wins. The record's showSetting does not win even when it is
  // filled.
  for (const auto& c : cases) {
    // Parsed anew for every case, because the merge writes into it.
    entitys::Tag merged = TagOf(model);
    const entitys::Tag node = TagOf(c.node);
    // The second argument goes in as the model and comes out as the merged tag; the record's tag
    // is only read.
    cache::tag::mergeModelNodeTag(&node, &merged);
    Value got = Value::parse(service::json::Marshal(merged))[c.member];
    // For the next three members a single inner field stands for the object, which spares each
    // case from spelling out the rest of it.
    if (std::string(c.member) == "timeoutWarn") got = got["level"];
    if (std::string(c.member) == "showInTableSetting") got = got["selectFieldKey"];
    if (std::string(c.member) == "showSetting") got = got["unit"];
    EXPECT_EQ(got, Value::parse(c.want)) << c.node;
  }
  entitys::Tag untouched = TagOf(model);
  // A null record tag means the record has nothing to add, and the model stays as it is.
  cache::tag::mergeModelNodeTag(nullptr, &untouched);
  EXPECT_EQ(untouched.Name, "Temp");
}

TEST(TagCacheTest, FindsTheMergedTagKeepsItAMinuteAndTellsWhatIsMissing) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto redis = Connect(server);
  StandInData data;
  FakeClock clock;
  const std::string p = NewProject();
  // The table defines "a" twice, as a device tag and as a computed one, and "c" only as a computed
  // one. The record planted next overrides the device tag "a" and adds a computed tag "own".
  redis->HSet(Ctx(), p + ":table",
              {{"t1", R"({"id":"t1","device":{"tags":[{"id":"a","name":"dev","fixed":2}]},
                          "computed":{"tags":[{"id":"a","name":"computed"},{"id":"c","name":"c"}]}})"}});
  redis->HSet(Ctx(), p + ":t1",
              {{"7", R"({"id":7,"_settings":{"device":{"tags":[{"id":"a","fixed":1}]},
                                             "computed":{"tags":[{"id":"own","name":"mine"}]}}})"}});

  auto a = cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", 7, "a");
  EXPECT_EQ(a->Name, "dev") << "the device data point comes before the computed one";
  // The merge shows in the two fields: the name "dev" comes from the table, and the record's fixed
  // of 1 replaces the table's 2.
  EXPECT_EQ(a->Fixed, 1);
  EXPECT_EQ(cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", "7", "a"), a) << "7 and \"7\" share an entry";
  // "own" exists only in the record and "c" only in the table; each is found without a counterpart
  // to merge with.
  EXPECT_EQ(cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", 7, "own")->Name, "mine");
  EXPECT_EQ(cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", 7, "c")->Name, "c");
  clock.Advance(std::chrono::seconds(61));
  auto rebuilt = cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", 7, "a");
  // Nothing changed in Redis, yet past 60 s a new object is built. The old one is still held here,
  // so the new one cannot have its address by chance.
  EXPECT_NE(rebuilt, a);
  EXPECT_EQ(rebuilt->Fixed, 1);

  EXPECT_EQ(Failure([&] { cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", 7, "zz"); }),
            "按类型查询事件错误,工作表:t1 记录:7 中未找到tag:zz");
  // Table t1 is known but record 8 is not, so its read fails. That cause is appended to the text,
  // which tells a failed read from a tag that is simply not defined, as in the case before.
  EXPECT_EQ(Failure([&] { cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t1", 8, "a"); }),
            "按类型查询事件错误,工作表:t1 记录:8 中未找到tag:a 错误详情 查询接口错误,data access: no platform "
            "connected");
  // Without the table, the record's own definition stands alone.
  redis->HSet(Ctx(), p + ":t2", {{"1", R"({"_settings":{"device":{"tags":[{"id":"a","name":"solo"}]}}})"}});
  EXPECT_EQ(cache::tag::FindLocalCache(Ctx(), *redis, data, p, "t2", 1, "a")->Name, "solo");
}

// ---- users, departments, system variables, login information

const char* kUser = R"({"id":"u1","name":"ann","password":"pw","passwordSum":"sum","old_password":"o",
  "department":[{"id":"d1"},{"id":"d2"}],"roles":[{"id":"r1"}]})";

// A user is stored in the project's user hash and again in one hash per department and role.
// Beside each is a lock hash, named with ":lock" at the end and with the user's id as its field.
// HSETNX sets that field only where it is absent, so its result decides whether this lookup may
// write the hash.
TEST(UserCacheTest, APlatformReadWritesEachHashAfterItsLockInOrderWithoutPasswords) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto real = Connect(server);
  RecordingRedis redis(*real);
  StandInData data;
  const std::string p = NewProject();
  data.gets[{"user", "u1"}] = kUser;

  auto user = cache::user::Get(Ctx(), redis, data, p, "u1");
  EXPECT_EQ(user->Name, "ann");
  // One user hash, two departments and one role make four hashes, each with a lock command and
  // then a write: eight entries in a fixed order.
  EXPECT_EQ(redis.log, (std::vector<std::string>{
                           "HSETNX " + p + ":user:lock u1 0", "HMSET " + p + ":user",
                           "HSETNX " + p + ":d1:dept:lock u1 0", "HMSET " + p + ":d1:dept",
                           "HSETNX " + p + ":d2:dept:lock u1 0", "HMSET " + p + ":d2:dept",
                           "HSETNX " + p + ":r1:role:lock u1 0", "HMSET " + p + ":r1:role"}));
  for (const std::string key : {":user", ":d1:dept", ":d2:dept", ":r1:role"}) {
    const Value stored = Value::parse(Field(*real, p + key, "u1"));
    EXPECT_EQ(stored["name"], "ann") << key;
    EXPECT_FALSE(stored.contains("password")) << key;
    EXPECT_FALSE(stored.contains("passwordSum")) << key;
    // This one may stay as an empty member, while the two above must be gone altogether.
    EXPECT_EQ(stored.value("old_password", ""), "") << key;
    // A successful write keeps its lock. As long as the field is there, a later read from the
    // platform leaves the hash alone, which the next test relies on.
    EXPECT_EQ(Field(*real, p + key + ":lock", "u1"), "0") << key;
  }
  EXPECT_EQ(cache::user::Get(Ctx(), redis, data, p, "u1"), user) << "one shared object for 60 s";
  EXPECT_EQ(data.calls, 1);
}

TEST(UserCacheTest, ATakenLockLeavesTheHashAndAFailedWriteGivesItsLockBack) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  FakeClock clock;
  auto redis = Connect(server);
  StandInData data;
  const std::string p = NewProject();
  data.gets[{"user", "u1"}] = kUser;
  // Two obstacles in the order user, d1, d2, r1. The user hash is skipped because its lock is
  // taken, d1 is written, d2 fails because a plain string sits under its key, and r1 is never
  // reached.
  redis->HSet(Ctx(), p + ":user:lock", {{"u1", "0"}});
  redis->Set(Ctx(), p + ":d2:dept", "a plain string key", {});

  const std::string text = Failure([&] { cache::user::Get(Ctx(), *redis, data, p, "u1"); });
  EXPECT_EQ(text.rfind("更新内存数据库错误,更新缓存表设备数据错误, WRONGTYPE", 0), 0u) << text;
  EXPECT_EQ(Field(*redis, p + ":user", "u1"), "<missing>") << "its lock was taken";
  EXPECT_NE(Field(*redis, p + ":d1:dept", "u1"), "<missing>");
  EXPECT_EQ(Field(*redis, p + ":d2:dept:lock", "u1"), "<missing>") << "given back after the failed write";
  EXPECT_EQ(Field(*redis, p + ":r1:role", "u1"), "<missing>") << "nothing after the first failure";

  // A lookup after the failure's memory reads the platform again and writes what it can.
  redis->Del(Ctx(), {p + ":d2:dept"});
  // Moved by exactly the length of the memory, which is over at its limit and not only after it.
  clock.Advance(cache::kFailureMemory);
  EXPECT_EQ(cache::user::Get(Ctx(), *redis, data, p, "u1")->Name, "ann");
  EXPECT_EQ(data.calls, 2);
  EXPECT_NE(Field(*redis, p + ":d2:dept", "u1"), "<missing>");
  // The lock planted at the start is still there, so this hash stays without the user even though
  // the lookup succeeded. The hash of d2 could be written because its lock had been given back.
  EXPECT_EQ(Field(*redis, p + ":user", "u1"), "<missing>");

  // Department ids become parts of keys, so one with a colon is refused. This comes after the
  // platform has answered and fails the whole lookup.
  data.gets[{"user", "u2"}] = R"({"id":"u2","department":[{"id":"x:y"}]})";
  EXPECT_EQ(Failure([&] { cache::user::Get(Ctx(), *redis, data, p, "u2"); }), "更新内存数据库错误,缓存键无效,x:y");
}

TEST(UserCacheTest, LoginInformationIsReadFromRedisOnly) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto redis = Connect(server);
  const std::string p = NewProject();
  // A user without login information gives an empty object and no error. GetLogin is handed no
  // data access, so a miss in Redis is final.
  EXPECT_EQ(cache::user::GetLogin(Ctx(), *redis, p, "nobody"), Value::object());
  // "[1]" is valid JSON but no object, and "{" is not JSON at all; both end in the same kind of
  // error.
  redis->HSet(Ctx(), p + ":loginInfo", {{"u1", R"({"nodeInUser":[]})"}, {"u2", "[1]"}, {"u3", "{"}});
  EXPECT_EQ(cache::user::GetLogin(Ctx(), *redis, p, "u1"), Value::parse(R"({"nodeInUser":[]})"));
  for (const char* id : {"u2", "u3"}) {
    const std::string text = Failure([&] { cache::user::GetLogin(Ctx(), *redis, p, id); });
    EXPECT_EQ(text.rfind("解析内存数据库数据错误,", 0), 0u) << text;
  }
}

TEST(DepartmentCacheTest, NullIsAnEmptyDepartmentAndThePlatformsBytesAreWrittenBack) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  auto redis = Connect(server);
  StandInData data;
  const std::string p = NewProject();
  redis->HSet(Ctx(), p + ":dept", {{"d0", "null"}});
  auto empty = cache::department::Get(Ctx(), *redis, data, p, "d0");
  EXPECT_TRUE(empty->ID.empty());
  redis->HDel(Ctx(), p + ":dept", {"d0"});
  // The same object as before, not merely an equal one: with the field deleted, only the local
  // store can have it.
  EXPECT_EQ(cache::department::Get(Ctx(), *redis, data, p, "d0"), empty) << "kept locally";

  data.gets[{"dept", "d1"}] = R"({"id":"d1","name":"Ops","extra":{"k":1}})";
  EXPECT_EQ(cache::department::Get(Ctx(), *redis, data, p, "d1")->Name, "Ops");
  // The platform's text goes to Redis byte for byte, not as the decoded department encoded again.
  EXPECT_EQ(Field(*redis, p + ":dept", "d1"), R"({"id":"d1","name":"Ops","extra":{"k":1}})");

  // The platform knows this kind as "systemVariable", while its Redis hash ends in
  // "system_variable"; the two names are not interchangeable.
  data.gets[{"systemVariable", "v1"}] = R"({"id":"v1","name":"limit"})";
  EXPECT_EQ(cache::system_variable::Get(Ctx(), *redis, data, p, "v1")->Name, "limit");
  EXPECT_EQ(Field(*redis, p + ":system_variable", "v1"), R"({"id":"v1","name":"limit"})");
  // Broken text in Redis is an error and not a miss, so the platform is not asked to replace it.
  redis->HSet(Ctx(), p + ":system_variable", {{"v2", "[1"}});
  EXPECT_EQ(Failure([&] { cache::system_variable::Get(Ctx(), *redis, data, p, "v2"); }).rfind(
                "解析内存数据库数据错误,", 0),
            0u);
  // One call each for d1 and v1. The "null" of d0 and the broken v2 were both settled without the
  // platform.
  EXPECT_EQ(data.calls, 2);
}

// ---- flows

TEST(FlowCacheTest, FlowsByTypeAreQueriedWithTheFilterAndTheColumnsAndKeptPerProject) {
  // GetByType is given no Redis, so a flow list is either in the local store or queried from the
  // platform.
  StandInData data;
  data.queries["flow"] = R"([{"id":"f1","name":"on change","type":"表事件"}])";
  const std::string p1 = NewProject();
  const std::string p2 = NewProject();
  auto flows = cache::flow::GetByType(data, p1, "表事件");
  ASSERT_EQ(flows->size(), 1u);
  EXPECT_EQ(flows->at(0).Name, "on change");
  EXPECT_EQ(cache::flow::GetByType(data, p1, "表事件"), flows);
  cache::flow::GetByType(data, p2, "表事件");
  // One query for each project; the second lookup in p1 was answered with the list already kept.
  EXPECT_EQ(data.calls, 2);

  Value projection = Value::object();
  for (const char* c : {"id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid", "notSaveLog",
                        "createTime", "modifyTime", "startTime", "endTime", "extra", "publishFlow", "status",
                        "hasNoPublish", "i18nProp"}) {
    projection[c] = 1;
  }
  // The whole query is compared, so a column added to the lookup or dropped from it must be
  // changed in the list above too.
  EXPECT_EQ(data.seenQueries.at(0), (Value{{"filter", {{"type", "表事件"}}}, {"project", projection}}));

  data.queries.clear();
  // A project and type not asked for before, so that no kept list can answer in place of the
  // failing query.
  EXPECT_EQ(Failure([&] { cache::flow::GetByType(data, NewProject(), "x"); }),
            "按类型查询流程错误,查询接口错误,no such flow");
}

// ---- misses: one platform call for concurrent ones, a failure remembered

// A gate the fake's replies wait at until it opens; it opens at the latest
// when it goes, so that no gRPC thread stays blocked after a test. It
// counts the calls that reached it (the fake records a call only once its
// reply is made).
struct Gate {
  // Guards both open and calls. One condition variable announces both changes, which is why each
  // of them wakes every waiter.
  std::mutex mu;
  std::condition_variable cv;
  // Never goes back to false: once the gate is open, later calls are counted and pass straight
  // through.
  bool open = false;
  int calls = 0;
  void Wait() {
    std::unique_lock lock(mu);
    // Raised before the wait, so that AwaitCall can see a call that is being held.
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void AwaitCall() {
    std::unique_lock lock(mu);
    // A failed ASSERT leaves only this helper. The test goes on with the failure recorded, after
    // at most ten seconds.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }))
        << "the platform was never called";
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  ~Gate() { Open(); }
};

// Polls until exactly n callers wait for another caller's fetch. The count is not tied to a key,
// so no other lookups may be waiting at the time. As in AwaitCall, running out of time ends the
// helper and not the test.
void AwaitFlightWaiters(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cache::detail::FlightWaiters() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "callers waiting for the first one's call: "
                                                       << cache::detail::FlightWaiters() << " of " << n;
    std::this_thread::yield();
  }
}

TEST(CacheFlightTest, ConcurrentMissesOfOneKeyMakeOnePlatformCall) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  REQUIRE_CORE(core);
  auto redis = Connect(server);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const std::string p = NewProject();
  const std::string path = "/core.TableSchemaService/Get";
  Gate gate;
  core.fake->Respond(path, [&](const support::FakeCall&) {
    gate.Wait();
    return FakeReply::Of(Ok(R"({"id":"t1","title":"Pumps","device":{"tags":[{"id":"a"}]}})"));
  });

  // Callers of two record types: the one that fetches decodes for itself,
  // the others take the shared entry.
  constexpr int kCallers = 8;
  // Sized beforehand, so each thread writes an element of its own and no lock is needed.
  std::vector<std::string> titles(kCallers);
  auto lookup = [&](int i) {
    try {
      if (i % 2 == 0) {
        entitys::TableFunctionSchemaStruct t;
        cache::table::Get(Ctx(), *redis, *data, p, "t1", t);
        titles[i] = t.Title;
      } else {
        Value t;
        cache::table::Get(Ctx(), *redis, *data, p, "t1", t);
        titles[i] = t.value("title", "");
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process. As text in titles it fails
      // the comparison with "Pumps" instead, and shows the reason.
      titles[i] = e.what();
    }
  };
  {
    // A jthread joins when it is destroyed, so the end of this block waits for every caller before
    // titles is read.
    std::vector<std::jthread> callers;
    // The first caller starts alone and is held at the gate inside its platform call. Only then do
    // the others start, so all seven must find a fetch under way.
    callers.emplace_back(lookup, 0);
    gate.AwaitCall();
    for (int i = 1; i < kCallers; ++i) callers.emplace_back(lookup, i);
    // Opening the gate sooner could let a late caller find the finished entry in the local store,
    // and the test would pass without any caller having shared the fetch.
    AwaitFlightWaiters(kCallers - 1);
    gate.Open();
  }
  // The gate counts requests as they arrive and the fake counts them once answered; both must have
  // seen just one.
  EXPECT_EQ(gate.Calls(), 1);
  EXPECT_EQ(core.fake->Calls(path).size(), 1u);
  for (const auto& title : titles) EXPECT_EQ(title, "Pumps");
  // Waiters are taken off the count when they are done; a leftover would upset the next
  // AwaitFlightWaiters.
  EXPECT_EQ(cache::detail::FlightWaiters(), 0u);
}

TEST(CacheFlightTest, AFailureAnswersAtOnceForAWhileThenThePlatformIsAskedAgain) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  REQUIRE_CORE(core);
  FakeClock clock;
  auto redis = Connect(server);
  auto data = service::interfaces::NewDataAquisitionClient(*core.api);
  const std::string p = NewProject();
  const std::string path = "/core.TableDataService/Get";
  Gate gate;
  // Written by the test and read on the fake's own threads, hence atomic.
  std::atomic<bool> answer{false};
  // Counted on arrival, since the first reply is still held at the gate when the test looks and
  // the fake has not recorded that call.
  std::atomic<int> calls{0};
  core.fake->Respond(path, [&](const support::FakeCall&) {
    ++calls;
    if (answer) return FakeReply::Of(Ok(R"({"id":"r1","name":"pump"})"));
    gate.Wait();  // hangs past the caller's deadline
    return FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "gone");
  });
  auto lookup = [&](std::chrono::milliseconds deadline) {
    // The deadline runs in real time; FakeClock moves only the caches' own clock.
    auto [ctx, cancel] = Ctx().WithTimeout(deadline);
    Value record;
    std::string out = Failure([&] { cache::table_data::Get(ctx, *redis, *data, p, "t1", "r1", record); });
    cancel();
    // Folds both outcomes into one text: the error if there was one, otherwise the record's name.
    return out.empty() ? record.value("name", "") : out;
  };

  // The gate stays shut, so this call ends after about 300 ms at the caller's own deadline, and
  // that error is what the cache then remembers.
  const std::string first = lookup(std::chrono::milliseconds(300));
  EXPECT_EQ(first.rfind("查询接口错误,", 0), 0u) << first;
  EXPECT_NE(first.find("Deadline Exceeded"), std::string::npos) << first;
  ASSERT_EQ(calls, 1);

  // Within the memory: the same error, no call, and no wait (a wait would
  // end at this deadline with another text).
  clock.Advance(cache::kFailureMemory - std::chrono::milliseconds(1));
  EXPECT_EQ(lookup(std::chrono::seconds(30)), first);
  EXPECT_EQ(calls, 1);

  // After it, the platform is asked again.
  answer = true;
  // Together with the step before, this makes exactly kFailureMemory, at which point the failure
  // no longer answers.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(lookup(std::chrono::seconds(30)), "pump");
  EXPECT_EQ(calls, 2);
}

// ---- the local store

TEST(LocalStoreTest, EntriesExpireAtOnceAndTheSweepRemovesThem) {
  FakeClock clock;
  // Nothing but the test's own DeleteExpired may sweep this store, as the counts below include an
  // entry that is past its time.
  cache::Store<int> store(cache::Clock::duration::zero());
  store.Set("a", std::make_shared<const int>(1));
  clock.Advance(std::chrono::seconds(30));
  store.Set("b", std::make_shared<const int>(2));
  // At 30 s "a" is half through its time and "b" is new. At 60 s "a" is gone, at exactly its
  // limit, while "b" is only 30 s old.
  EXPECT_EQ(*store.Get("a"), 1);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(store.Get("a"), nullptr) << "60 s after it was stored";
  EXPECT_EQ(*store.Get("b"), 2);
  // Get hides an expired entry without removing it, so it still counts until the sweep.
  EXPECT_EQ(store.ItemCount(), 2u);
  EXPECT_EQ(store.DeleteExpired(), 1u);
  EXPECT_EQ(store.ItemCount(), 1u);
}

// What the stores hold together stays within the bound: past it the oldest
// entries of any store go first, an entry heavier than the whole bound is
// not kept (nor the older value under its key), and what goes is no longer
// counted.
TEST(LocalStoreTest, TheStoresTogetherHoldNoMoreThanTheBound) {
  FakeClock clock;
  struct Restore {
    // The bound belongs to the whole process. It is read here and put back when the test ends,
    // even by a failed ASSERT or an exception, so that later tests are not held to the small one.
    std::size_t limit = cache::LocalBytes();
    ~Restore() { cache::SetLocalBytes(limit); }
  } restore;
  constexpr std::size_t kEntry = 1000 - cache::kEntryOverhead - 2;  // with a key of two bytes: 1000 in all
  // What the process's other stores hold goes first, oldest first.
  {
    cache::Store<int> flush(cache::Clock::duration::zero());
    cache::SetLocalBytes(1000);
    // This entry weighs 1000, the whole bound, so older entries must make room for it. Its own
    // weight is released when flush goes at the end of the block.
    flush.Set("f0", std::make_shared<const int>(0), kEntry);
  }
  const std::size_t base = cache::LocalBytesHeld();  // none, or entries past their time not yet swept
  // Adding base leaves room for exactly ten entries of 1000, whatever is still held elsewhere.
  cache::SetLocalBytes(base + 10 * 1000);
  // The stored numbers are 0 and up, so -1 can only mean a missing entry.
  const auto value = [](const cache::Store<int>& s, const std::string& key) {
    auto v = s.Get(key);
    return v ? *v : -1;
  };
  {
    cache::Store<int> a(cache::Clock::duration::zero()), b(cache::Clock::duration::zero());
    for (int i = 0; i < 6; ++i) a.Set("a" + std::to_string(i), std::make_shared<const int>(i), kEntry);
    for (int i = 0; i < 4; ++i) b.Set("b" + std::to_string(i), std::make_shared<const int>(i), kEntry);
    // Six entries and four fill the bound to the byte; nothing goes until it is exceeded.
    EXPECT_EQ(cache::LocalBytesHeld(), base + 10 * 1000);
    EXPECT_EQ(a.ItemCount() + b.ItemCount(), 10u);
    // Two more: the two oldest, of the other store, go.
    b.Set("b4", std::make_shared<const int>(4), kEntry);
    b.Set("b5", std::make_shared<const int>(5), kEntry);
    EXPECT_EQ(cache::LocalBytesHeld(), base + 10 * 1000);
    EXPECT_EQ(value(a, "a0"), -1);
    EXPECT_EQ(value(a, "a1"), -1);
    EXPECT_EQ(value(a, "a2"), 2);
    EXPECT_EQ(value(b, "b5"), 5);
    // A value stored again under its key counts once.
    a.Set("a2", std::make_shared<const int>(22), kEntry);
    // The old value's weight comes off as the new one's goes on. Counted twice, it would make
    // eleven entries and push out "a3", by now the oldest, so that one is checked first.
    EXPECT_EQ(cache::LocalBytesHeld(), base + 10 * 1000);
    EXPECT_EQ(value(a, "a3"), 3);
    EXPECT_EQ(value(a, "a2"), 22);
    // Heavier than the bound: not kept, and the older value goes.
    a.Set("a3", std::make_shared<const int>(33), base + 10 * 1000);
    // The value alone is as heavy as the bound, and its key and overhead take it past. The store
    // drops the old "a3" and keeps nothing in its place.
    EXPECT_EQ(value(a, "a3"), -1);
    EXPECT_EQ(cache::LocalBytesHeld(), base + 9 * 1000);
    EXPECT_EQ(value(a, "a4"), 4) << "a value too heavy to keep evicted others";
    // Swept entries are no longer counted.
    clock.Advance(cache::kLifetime);
    // Three are left in a (a2, a4 and a5) and six in b (b0 to b5), and the clock has moved by a
    // full lifetime for each.
    EXPECT_EQ(a.DeleteExpired() + b.DeleteExpired(), 9u);
    EXPECT_EQ(cache::LocalBytesHeld(), base);
    // Gives b something to hold when it is destroyed, so that the check after the block tests the
    // release and not an empty store.
    b.Set("b6", std::make_shared<const int>(6), kEntry);
  }
  EXPECT_EQ(cache::LocalBytesHeld(), base) << "a store that goes releases what it held";
}

}  // namespace
}  // namespace tests::platform
