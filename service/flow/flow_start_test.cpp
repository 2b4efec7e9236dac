/*
 * Tests the checks made before a flow run, the start timestamp and the run request. CheckFlow
 * works against a client that records updates and a clock fixed at 12:00:00.5 local time, so a
 * verdict depends on the flow's fields. Cases start from a flow that passes and change a field or
 * two; the text of the thrown error tells which test refused it. The time zone and the timestamp
 * counter are process-wide state, so the tests set them before reading.
 */
#include "service/flow/flow_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/flow/flow_test_support.h"
#include "service/flow/uu_time.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"
#include "service/util/timex/timex.h"

namespace service::flow {
namespace {

using json::Value;
using testing::What;
using util::timex::Date;
using util::timex::FixedClock;
using util::timex::Location;

// Keeps the arguments of an update as one JSON object instead of sending them. The call is
// recorded before `failure` is thrown, so a failed update still shows in `calls`.
class Updates final : public interfaces::DataAquisitionClient {
 public:
  void Update(const context::Context&, const std::string& tableName, const std::string& project,
              const std::string& id, const nlohmann::json& data, nlohmann::json* result) override {
    calls.push_back(Value{{"table", tableName}, {"project", project}, {"id", id}, {"data", data}});
    EXPECT_NE(result, nullptr);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  std::vector<Value> calls;
  std::string failure;
};

// A flow that passes with an id, non-empty settings and a non-empty published definition; taking
// away one of the three makes CheckFlow refuse it.
FlowSchema runnable() {
  FlowSchema f;
  f.ID = "f1";
  f.Settings = Value{{"table", {{"id", "t1"}}}};
  f.PublishFlow = entitys::List<Value>{Value{{"node", 1}}};
  return f;
}

class CheckFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX counts the offset westwards, so "CST-8" is eight hours east of UTC. tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static void TearDownTestSuite() {
    unsetenv("TZ");
    tzset();
  }
  // 2024-05-06 12:00:00 local time, half a second in.
  const util::timex::Time now = Date(2024, 5, 6, 12, 0, 0) + std::chrono::milliseconds(500);
  std::string check(const FlowSchema& f) {
    return What([&] { CheckFlow(context::Background(), &data, "p1", f, FixedClock(now)); });
  }
  Updates data;
};

// The cases with two bad fields fix the order of the tests: invalid is reported before disabled,
// and an empty definition before recycled.
TEST_F(CheckFlowTest, StateTestsComeInOrder) {
  struct Case {
    const char* name;
    std::function<void(FlowSchema&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"runnable", [](FlowSchema&) {}, "(no error)"},
      {"no id", [](FlowSchema& f) { f.ID.clear(); }, "流程id为空"},
      {"no settings", [](FlowSchema& f) { f.Settings = nullptr; }, "流程 f1 配置不存在"},
      {"empty settings", [](FlowSchema& f) { f.Settings = Value::object(); }, "流程 f1 配置不存在"},
      {"unpublished changes", [](FlowSchema& f) { f.HasNoPublish = true; }, "流程 f1 未发版"},
      {"published passes",
       [](FlowSchema& f) {
         // HasNoPublish alone refuses the flow; the status "published" outweighs it.
         f.HasNoPublish = true;
         f.Status = "published";
       },
       "(no error)"},
      {"changes flag false", [](FlowSchema& f) { f.HasNoPublish = false; }, "(no error)"},
      {"invalid before disabled",
       [](FlowSchema& f) {
         f.Invalid = true;
         f.Disable = true;
       },
       "流程 f1 已经失效"},
      {"disabled", [](FlowSchema& f) { f.Disable = true; }, "流程 f1 已经被禁用"},
      {"empty definition before recycled",
       [](FlowSchema& f) {
         f.PublishFlow = entitys::List<Value>::Empty();
         f.IsDelete = true;
       },
       "流程 f1 未发布"},
      {"recycled", [](FlowSchema& f) { f.IsDelete = true; }, "流程 f1 已经被回收"},
      {"false flags", [](FlowSchema& f) { f.Invalid = f.Disable = f.IsDelete = false; }, "(no error)"},
  };
  for (const Case& c : cases) {
    FlowSchema f = runnable();
    c.change(f);
    EXPECT_EQ(check(f), c.want) << c.name;
  }
  EXPECT_TRUE(data.calls.empty());
}

// The clock's 12:00:00.5 counts as 12:00:00. A start at 12:00:00 has therefore been reached and
// one at 12:00:01 has not, while an end at 12:00:01 still lies ahead. An empty text sets no limit
// on its side.
TEST_F(CheckFlowTest, TheTimeWindowIsComparedInWholeSeconds) {
  struct Case {
    std::string start, end, want;
  };
  const std::vector<Case> cases = {
      {"2024-05-06 12:00:00", "", "(no error)"},  // start in the current second
      {"2024-05-06 12:00:01", "", "流程 f1 的定时任务开始时间未到,不执行"},
      {"2024-05-06", "2024-05-06 12:00:01", "(no error)"},
      {"", "2024-05-06T12:00:01", "(no error)"},
      {"2024-05-06 1200", "", "流程 f1 开始时间范围字段值格式错误: "},
      {"", "2024-13-01", "流程 f1 时间范围字段值格式错误: "},
  };
  for (const Case& c : cases) {
    FlowSchema f = runnable();
    f.StartTime = c.start;
    f.EndTime = c.end;
    const std::string got = check(f);
    // Only the beginning is compared, because the time parser's own message follows the prefix of
    // the format errors.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.start << " / " << c.end << ": " << got;
    if (c.want.ends_with(": ")) {
      EXPECT_GT(got.size(), c.want.size()) << "the cause follows";
    }
  }
  EXPECT_TRUE(data.calls.empty()) << "an unreadable end time marks nothing";
}

// An end equal to the current second has passed: 12:00:00 against 12:00:00.5 cut to 12:00:00.
TEST_F(CheckFlowTest, AnEndInTheCurrentSecondMarksTheFlowInvalid) {
  FlowSchema f = runnable();
  f.EndTime = "2024-05-06 12:00:00";
  EXPECT_EQ(check(f), "流程 f1 的结束时间已到,不执行");
  ASSERT_EQ(data.calls.size(), 1u);
  EXPECT_EQ(data.calls[0], Value::parse(R"({"table":"flow","project":"p1","id":"f1","data":{"invalid":true}})"));

  // When the marking fails, the caller gets the update's error in place of the message about the
  // end time.
  data.failure = "更新接口错误,down";
  EXPECT_EQ(check(f), "失效流程 f1 更新失败: 更新接口错误,down");
}

TEST(StartTimestampTest, TheFractionCarriesTheMillisecondTheProcessAndTheCounter) {
  const std::int64_t second = 1714968000;  // 2024-05-06T04:00:00Z
  // Builds the number from its parts: ms 123, p 45 and c 6789 give 123000000 + 450000 + 6789 =
  // 123456789 nanoseconds, hence the fraction .123456789. The parts do not overlap while p stays
  // below 100 and c below 10000.
  const auto n = [&](std::int64_t ms, std::int64_t p, std::int64_t c) {
    return second * 1000000000 + ms * 1000000 + p * 10000 + c;
  };
  const Location utc = Location::UTC();
  EXPECT_EQ(StartTimestamp(n(120, 0, 0), utc), "2024-05-06T04:00:00.12Z");
  EXPECT_EQ(StartTimestamp(n(123, 45, 6789), utc), "2024-05-06T04:00:00.123456789Z");
  EXPECT_EQ(StartTimestamp(n(0, 0, 0), utc), "2024-05-06T04:00:00Z");
  EXPECT_EQ(StartTimestamp(n(0, 0, 1), Location::Fixed(8 * 3600)), "2024-05-06T12:00:00.000000001+08:00");
}

TEST(GetTimeTest, CountsWithinOneMillisecondAndWrapsAt9999) {
  const util::timex::Time t = util::timex::Time{std::chrono::milliseconds(1714968000123)};
  // The counter is raised before use and taken modulo 9999, so 9997 gives 9998 and the next call,
  // 9999, gives 0.
  uu_time::detail::SetState(145, 9997);  // 145 mod 99 = 46
  EXPECT_EQ(uu_time::GetFromTimestamp(t), 1714968000123LL * 1000000 + 46 * 10000 + 9998);
  EXPECT_EQ(uu_time::GetFromTimestamp(t), 1714968000123LL * 1000000 + 46 * 10000 + 0);
  uu_time::detail::SetState(0, 0xffffffffu);  // the counter wraps at 2^32
  EXPECT_EQ(uu_time::GetFromTimestamp(t) % 10000, 0);
  // Two calls may fall in the same millisecond; the counter still keeps their results apart.
  EXPECT_NE(uu_time::GetTime(), uu_time::GetTime());
}

TEST(GetParamsTest, TheRequestHoldsTheDefinitionTheElementAndTheDataUnderTheFlowId) {
  FlowSchema f = runnable();
  f.Settings = Value{{"table", {{"id", "t1"}}}, {"eventType", "更新记录时"}};
  Value data = {{"id", "r1"}};
  const RunParams p = GetParams("p1", "root", f, "service", "worksheetRecord", data);
  EXPECT_EQ(p.FlowConfig, R"([{"node":1}])");
  // The element's fields keep their declared order, while the settings' keys are sorted:
  // "eventType" comes before "table" although it was given after it.
  EXPECT_EQ(p.Element, R"({"id":"f1","type":"worksheetRecord","_config":{"eventType":"更新记录时","table":{"id":"t1"}}})");
  // The caller's own object gains the two marks, and the variables then hold the same content
  // under the flow id.
  EXPECT_EQ(data, Value::parse(R"({"id":"r1","__triggerType__":"service","__user__":"root"})"));
  EXPECT_EQ(p.Variables["#project"], "p1");
  EXPECT_EQ(p.Variables["__notSaveJobLog__"], false);
  EXPECT_EQ(p.Variables["f1"], data);
  ASSERT_TRUE(p.Variables["#startTimestamp"].is_string());
  EXPECT_EQ(p.Variables.size(), 4u);

  f.NotSaveLog = true;
  // An empty definition, which CheckFlow refuses, is passed on here as "[]"; only an unset one
  // throws.
  f.PublishFlow = entitys::List<Value>::Empty();
  const RunParams empty = GetParams("p1", "root", f, "service", "worksheetRecord", data);
  EXPECT_EQ(empty.FlowConfig, "[]");
  EXPECT_EQ(empty.Variables["__notSaveJobLog__"], true);

  f.PublishFlow.reset();
  EXPECT_EQ(What([&] { GetParams("p1", "root", f, "service", "worksheetRecord", data); }), "流程配置为空");
}

}  // namespace
}  // namespace service::flow
