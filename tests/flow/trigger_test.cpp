// The table-event flow trigger against a fake flow engine over gRPC,
// registered in a real etcd: every run request the trigger sends is recorded
// there. Platform records come from a data-access stand-in.
#include "service/flow/trigger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "engine/engine.pb.h"
#include "service/flow/expression_kinds.h"
#include "service/flow/record_caches.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"
#include "tests/apiclient/platform.h"
#include "tests/flow/flows.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_lines.h"
#include "tests/support/require.h"

namespace tests::flow {
namespace {

using service::json::Value;
using support::FakePlatformService;
using support::FakeReply;
namespace sf = service::flow;

// Drives TriggerTableEventFlows from end to end, with an in-process platform that supplies the
// flows and fake gRPC services that the API client finds through etcd. A test stores flow records
// under its project, passes a changed record to trigger(), and then looks at three things: the run
// requests the fake engine received, the log lines per flow, and what was written back into the
// record. SetUp registers the fakes before it builds the client, and installs process-wide record
// caches that TearDown clears again. This schema gives the table its two columns.
constexpr const char* kSchema = R"({"schema":{"properties":{
  "name": {"type":"string"},
  "count": {"type":"number"}
}}})";

// The flows of the project, the updates it is sent, the rows its filter
// queries find.
class Platform final : public service::interfaces::DataAquisitionClient {
 public:
  // Serves the flow lookup only and checks that it asks for table-event flows. The call is counted
  // before a programmed failure is thrown, so failed lookups count too. A project without an entry
  // in flows makes at() throw, so a test must store its list first.
  std::int64_t Query(const service::context::Context&, const std::string& tableName, const std::string& project,
                     const nlohmann::json& query, nlohmann::json* result) override {
    std::lock_guard lock(mu);
    ++flowQueries;
    EXPECT_EQ(tableName, "flow");
    EXPECT_EQ(query["filter"], (nlohmann::json{{"type", "表事件"}}));
    if (!queryFailure.empty()) throw std::runtime_error(queryFailure);
    if (result != nullptr) *result = flows.at(project);
    return 0;
  }
  // Only records the call; the stored flows stay unchanged, so a test can inspect exactly what was
  // to be written.
  void Update(const service::context::Context&, const std::string& tableName, const std::string& project,
              const std::string& id, const nlohmann::json& data, nlohmann::json*) override {
    std::lock_guard lock(mu);
    updates.push_back(Value{{"table", tableName}, {"project", project}, {"id", id}, {"data", data}});
  }
  // Ignores the query and answers with the prepared rows. A test thus decides by filling or
  // emptying rows whether a flow's filter finds the record.
  void QueryData(const service::context::Context&, const std::string&, const std::string&, const nlohmann::json&,
                 nlohmann::json& result) override {
    result = rows;
  }

  std::mutex mu;
  std::map<std::string, Value> flows;
  std::vector<Value> updates;
  Value rows = Value::array();
  std::string queryFailure;
  int flowQueries = 0;
};

// A published table-event flow of table t1 listening to updates.
Value flowRecord(const std::string& id, Value settings = Value::object()) {
  return FlowRecord(id, "t1", std::move(settings));
}

class TriggerTest : public ::testing::Test {
 protected:
  // The expression kinds are registered once for the suite, before the first test evaluates a
  // flow.
  static void SetUpTestSuite() { sf::RegisterExpressionKinds(); }

  void SetUp() override {
    VESPRIN_REQUIRE_SERVER(etcd, platform::OwnEtcd);
    etcd_ = platform::EtcdClient(etcd);
    for (const char* name : {"core", "flow-engine"}) {
      auto fake = std::make_unique<FakePlatformService>(name);
      // The default replies are in place before the service is announced in etcd, so nobody can
      // find it without them.
      platform::ProgramDefaults(*fake);
      fake->Register(*etcd_);
      fakes_[name] = std::move(fake);
    }
    engine::RunResponse started;
    started.set_job("job-1");
    // Has to follow the loop, because engine() looks the fake up in fakes_. Each run request is
    // answered with the same job until a test programs another reply.
    engine().Program(kRun, FakeReply::Of(started));
    api_ = platform::NewTestClient(*etcd_);

    sf::RecordCaches caches;
    caches.GetTable = [](const auto&, auto*, auto*, const std::string&, const std::string& table) -> Value {
      // Knows t1 only. A flow that needed the schema of another table would fail with this error.
      if (table != "t1") throw std::runtime_error("no table " + table);
      return Value::parse(kSchema);
    };
    caches.GetUser = [](const auto&, auto*, auto*, const std::string&, const std::string& user) {
      return Value{{"id", user}, {"name", "Root"}}.dump();
    };
    // The caches are shared by the whole process, so TearDown replaces them with empty ones.
    sf::SetRecordCaches(std::move(caches));
    // The flows-by-type cache keeps a project's list a minute: each test has a project of its own.
    static std::atomic<int> next{0};
    project_ = "tp" + std::to_string(next++) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    sf::SetRecordCaches({});
    // The client is released before the fake services it talks to.
    api_.reset();
    fakes_.clear();
  }

  FakePlatformService& engine() { return *fakes_.at("flow-engine"); }

  // One call; returns its log lines (debug level and up).
  std::vector<nlohmann::json> trigger(Value& data, const Value* old = nullptr, std::string* failure = nullptr) {
    // The call runs inside the log capture. A caller that passes failure gets the exception's text
    // and still receives the lines logged up to then; without it the exception goes on and fails
    // the test.
    return support::LogLinesOf(
        [&] {
          try {
            sf::TriggerTableEventFlows(service::context::Background(), nullptr, &platform_, *api_, project_, "t1",
                                       "service", data, old, "", "root");
          } catch (const std::exception& e) {
            if (failure == nullptr) throw;
            *failure = e.what();
          }
        },
        service::logger::DebugLevel);
  }

  // The element ids of the run requests so far.
  std::vector<std::string> started() {
    // Reads the flow id from the "id" of each request's element, in the order the engine received
    // them. The list covers the whole test, not just the last call.
    std::vector<std::string> ids;
    for (const auto& call : engine().Calls(kRun)) {
      ids.push_back(Value::parse(call.Request<engine::RunRequest>().element()).value("id", ""));
    }
    return ids;
  }

  std::unique_ptr<service::etcd::Client> etcd_;
  std::map<std::string, std::unique_ptr<FakePlatformService>> fakes_;
  std::unique_ptr<apiclient::Client> api_;
  Platform platform_;
  std::string project_;
};

// The messages of the lines about flow id.
std::vector<std::string> linesOf(const std::vector<nlohmann::json>& lines, const std::string& id) {
  // Joins level and message, as in "DEBUG ...", so that one comparison covers both. Lines without
  // a "flow" field are skipped, since their empty default does not match a flow's id.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.value("flow", "") == id) out.push_back(l.value("level", "") + " " + l.value("msg", ""));
  }
  return out;
}

TEST_F(TriggerTest, TheEventWordSelectsTheFlowsAndIsWrittenBackInItsShortForm) {
  // Four flows that differ in one setting each: "fu" listens to updates, "fa" to additions or
  // updates, "fe" has no event type, and "fo" belongs to table t2.
  platform_.flows[project_] = Value::array({
      flowRecord("fu"),
      flowRecord("fa", {{"eventType", "添加或更新记录时"}}),
      flowRecord("fe", {{"eventType", ""}}),
      flowRecord("fo", {{"table", {{"id", "t2"}}}}),
  });
  struct Case {
    Value word;
    std::string flow;  // the one flow evaluated
    Value after;       // "extFlowType" after the call
  };
  // The first word is a longer form and comes back shortened. The second selects "fa" alone,
  // although "fu" listens to updates as well. The third is unknown: it selects the flow with the
  // empty event type and stays as it was.
  const std::vector<Case> cases = {
      {"工作表记录修改", "fu", "表记录修改"},
      {"新增或更新记录时", "fa", "新增或更新记录时"},
      {"不认识的词", "fe", "不认识的词"},
  };
  for (const Case& c : cases) {
    Value data = {{"id", "r1"}, {"extFlowType", c.word}};
    const auto lines = trigger(data);
    EXPECT_EQ(data["extFlowType"], c.after) << c.word;
    // Any log line about a flow counts as evaluating it, so the flows not selected must leave
    // none. "fo" is never selected, because its table differs.
    for (const char* id : {"fu", "fa", "fe", "fo"}) {
      EXPECT_EQ(!linesOf(lines, id).empty(), c.flow == id) << c.word << ": flow " << id;
    }
  }
  // One start from each of the three calls, in the order of the cases.
  EXPECT_EQ(started(), (std::vector<std::string>{"fu", "fa", "fe"}));

  // No word, or no text there: nothing is looked up, logged or started.
  const int queries = platform_.flowQueries;
  // The second record carries a number where the event word belongs, and it is treated like a
  // record without one.
  for (Value data : {Value{{"id", "r1"}}, Value{{"id", "r1"}, {"extFlowType", 7}}}) {
    const Value before = data;
    EXPECT_TRUE(trigger(data).empty());
    EXPECT_EQ(data, before);
  }
  EXPECT_EQ(platform_.flowQueries, queries);
  EXPECT_EQ(started().size(), 3u);
}

TEST_F(TriggerTest, OneFlowNeverStopsTheOthers) {
  // Five flows in a row, with the ones that must not start placed between "f1" and "f3". If one of
  // them ended the loop, "f3" would be missing from the started list.
  Value disabled = flowRecord("f2");
  disabled["disable"] = true;
  Value expired = flowRecord("fx");
  expired["endTime"] = "2001-01-01 00:00:00";
  // The unknown setting "extra" must not reach the engine, while notSaveLog has to arrive there as
  // a variable.
  Value f3 = flowRecord("f3", {{"extra", "kept out"}});
  f3["notSaveLog"] = true;
  platform_.flows[project_] = Value::array({
      flowRecord("f1"), disabled,
      flowRecord("bad", {{"table", {{"id", "t2"}}}, {"field", "not a list"}}),  // unreadable, another table
      expired, f3});
  Value data = {{"id", "r1"}, {"name", "n"}, {"extFlowType", "表记录修改"}};
  std::string failure;
  const auto lines = trigger(data, nullptr, &failure);
  // The broken flow is reported in the log only; no exception reaches the caller.
  EXPECT_EQ(failure, "");

  EXPECT_EQ(started(), (std::vector<std::string>{"f1", "f3"}));
  // A disabled flow ends at the check with a debug line, whereas the unreadable one is an error.
  EXPECT_EQ(linesOf(lines, "f2"), (std::vector<std::string>{"DEBUG 执行表事件触发流程: 流程=f2. 检查流程"}));
  EXPECT_EQ(linesOf(lines, "bad"), (std::vector<std::string>{"ERROR 执行表事件触发流程: 流程=bad. 表流程复制失败"}));
  EXPECT_EQ(linesOf(lines, "f1"), (std::vector<std::string>{"DEBUG 执行表事件触发流程: 流程=f1. 推进到下一阶段成功"}));
  // The expired flow is marked invalid before its refusal is logged.
  ASSERT_EQ(platform_.updates.size(), 1u);
  EXPECT_EQ(platform_.updates[0],
            (Value{{"table", "flow"}, {"project", project_}, {"id", "fx"}, {"data", {{"invalid", true}}}}));
  for (const auto& l : lines) {
    if (l.value("flow", "") == "fx") {
      EXPECT_EQ(l.value("detail", ""), "流程 fx 的结束时间已到,不执行");
    }
  }

  const auto calls = engine().Calls(kRun);
  ASSERT_EQ(calls.size(), 2u);
  // The second call belongs to "f3", the flow with the extra setting and notSaveLog.
  const auto& call = calls[1];
  EXPECT_EQ(call.First("x-request-project"), project_);
  const auto run = call.Request<engine::RunRequest>();
  EXPECT_EQ(run.projectid(), project_);
  // The published flow travels as JSON text, here the single node that FlowRecord put in.
  EXPECT_EQ(run.config(), R"([{"node":"f3"}])");
  const Value element = Value::parse(run.element());
  EXPECT_EQ(element["type"], "worksheetRecord");
  std::set<std::string> keys;
  for (auto it = element["_config"].begin(); it != element["_config"].end(); ++it) keys.insert(it.key());
  // The stored settings held only table, query, eventType and "extra". The other names appear
  // although the record never set them, and "extra" is gone.
  EXPECT_EQ(keys, (std::set<std::string>{"table", "query", "eventType", "selectType", "selectRecord", "rangeType",
                                         "field", "updateField"}))
      << "only the settings' own keys";
  const Value variables = Value::parse(run.variables());
  EXPECT_EQ(variables["#project"], project_);
  EXPECT_EQ(variables["__notSaveJobLog__"], true);
  EXPECT_TRUE(variables["#startTimestamp"].is_string());
  // The start data is filed under the flow's own id. It combines the changed record with details
  // of who and what triggered the flow.
  const Value& start = variables["f3"];
  EXPECT_EQ(start["__triggerType__"], "service");
  EXPECT_EQ(start["__user__"], "root");
  EXPECT_EQ(start["flowTriggerUser"], "root");
  EXPECT_EQ(start["id"], "r1");
  // The first call is "f1", which has no notSaveLog, so the variable is sent as false and not left
  // out.
  EXPECT_EQ(Value::parse(calls[0].Request<engine::RunRequest>().variables())["__notSaveJobLog__"], false);

  // What the flows added is in the caller's map afterwards.
  EXPECT_EQ(data["__triggerType__"], "service");
  EXPECT_EQ(data["flowTriggerUser"], "root");
  EXPECT_EQ(data["extFlowType"], "表记录修改");
}

TEST_F(TriggerTest, EachFlowSeesTheRecordEventAsItCame) {
  // The first flow's start data holds null under "count" (a column neither
  // record has); the second flow watches "count", which did not change.
  platform_.flows[project_] =
      Value::array({flowRecord("f1"), flowRecord("f2", {{"field", Value::array({"count"})}})});
  // Between the two records only "name" differs, from "old" to "new". "f1" watches no particular
  // field and starts; "f2" watches "count", which is in neither record, and must not.
  Value data = {{"id", "r1"}, {"name", "new"}, {"extFlowType", "表记录修改"}};
  const Value old = {{"id", "r1"}, {"name", "old"}};
  const auto lines = trigger(data, &old);
  EXPECT_EQ(started(), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(linesOf(lines, "f2"), (std::vector<std::string>{"DEBUG 执行表事件触发流程: 流程=f2. 获取流程执行数据"}));
  // Shows that the null really was written into the shared map. Had "f2" compared that map with
  // the old record, the added key could have passed for a change.
  ASSERT_TRUE(data.contains("count"));
  EXPECT_TRUE(data["count"].is_null());
}

TEST_F(TriggerTest, AFirstDeletePassLeavesItsMarkForTheSecond) {
  platform_.flows[project_] = Value::array(
      {flowRecord("fd", {{"eventType", "删除记录时"}, {"query", {{"filter", {{"name", "n"}}}}}})});
  // The filter query finds the record, as it still exists during the first pass.
  platform_.rows = Value::array({{{"id", "r1"}}});
  Value first = {{"id", "r1"}, {"name", "n"}, {"extFlowType", "表记录删除"}, {"_deleteTrigger", true}};
  trigger(first);
  // The first pass evaluates the flow but starts nothing. Its result is kept in the record under a
  // key that ends in the flow's id.
  EXPECT_EQ(first["_isValid|fd"], true);
  EXPECT_TRUE(started().empty());

  // The record is gone by the second pass; the mark lets the flow start, and is spent.
  platform_.rows = Value::array();
  // The copy carries the mark along. Without "_deleteTrigger" this is the pass that starts flows,
  // and as the rows are empty now, only the mark can tell that the filter once matched.
  Value second = first;
  second.erase("_deleteTrigger");
  trigger(second);
  EXPECT_EQ(started(), (std::vector<std::string>{"fd"}));
  // The mark is removed once used, so it cannot start the flow another time.
  EXPECT_FALSE(second.contains("_isValid|fd"));
}

TEST_F(TriggerTest, AFailingStartIsLoggedAndTheNextFlowStillStarts) {
  // Replaces the successful reply from SetUp. The fake records a request even when it answers with
  // an error, so started() still lists both flows.
  engine().Program(kRun, FakeReply::Status(grpc::StatusCode::UNAVAILABLE, "engine down"));
  platform_.flows[project_] = Value::array({flowRecord("f1"), flowRecord("f2")});
  Value data = {{"id", "r1"}, {"extFlowType", "表记录修改"}};
  const auto lines = trigger(data);
  EXPECT_EQ(started(), (std::vector<std::string>{"f1", "f2"}));
  for (const char* id : {"f1", "f2"}) {
    EXPECT_EQ(linesOf(lines, id),
              (std::vector<std::string>{std::string("ERROR 执行表事件触发流程: 流程=") + id + ". 推进到下一阶段失败"}));
  }
}

TEST_F(TriggerTest, TheTwoCallsOfOneRecordChangeRunAtOnce) {
  // The two event words select one flow each: the update starts "fu" and the upsert starts "fa".
  platform_.flows[project_] =
      Value::array({flowRecord("fu"), flowRecord("fa", {{"eventType", "添加或更新记录时"}})});
  const Value old = {{"id", "r1"}, {"name", "old"}};
  Value update = {{"id", "r1"}, {"name", "new"}, {"extFlowType", "工作表记录修改"}};
  Value upsert = {{"id", "r1"}, {"name", "new"}, {"extFlowType", "新增或更新记录时"}};
  // Both threads share the old record, the platform and the client, but each works on its own
  // record map, since the call writes into it.
  const auto call = [&](Value& data) {
    sf::TriggerTableEventFlows(service::context::Background(), nullptr, &platform_, *api_, project_, "t1",
                               "service", data, &old, "", "root");
  };
  std::thread other([&] { call(upsert); });
  call(update);
  // The join must come first, because the other thread writes to upsert and sends a run request of
  // its own.
  other.join();
  std::vector<std::string> ids = started();
  // Which call reaches the engine first is open, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"fa", "fu"}));
  EXPECT_EQ(update["extFlowType"], "表记录修改");
  EXPECT_EQ(upsert["extFlowType"], "新增或更新记录时");
}

TEST_F(TriggerTest, AFailedLookupEndsTheCall) {
  // Makes Query throw. Unlike the failure of a single flow, this one leaves no list to go through,
  // so it reaches the caller as an exception.
  platform_.queryFailure = "查询接口错误,down";
  Value data = {{"id", "r1"}, {"extFlowType", "表记录修改"}};
  std::string failure;
  trigger(data, nullptr, &failure);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix;
  // the next line checks that the cause is kept behind it.
  EXPECT_EQ(failure.rfind("获取表流程失败: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("down"), std::string::npos) << failure;
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace tests::flow
