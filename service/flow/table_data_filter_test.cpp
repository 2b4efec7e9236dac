/*
 * Checks the filter rewriting at three depths: single values through FormatTableDataFilterTime,
 * whole filters through FormatTableDataFilterInMap, and a settings record through
 * FormatTableDataFilter. The fixtures pin the time zone and the clock, so the expected texts can
 * be written out as constants. Log lines are captured next to the results, because a count that
 * does not convert must log once while other unchanged values stay silent.
 */
#include "service/flow/table_data_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "service/logger/log_context.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/time_text_fuzz.h"

namespace service::flow {
namespace {

namespace timex = util::timex;
using json::Value;

// Wednesday 2024-05-15 10:20:30.25 local time.
class TableDataFilterTest : public testing::Test {
 protected:
  // Must stay declared before now_: members are initialised in declaration order, and timex::Date
  // builds now_ as a local time in this zone. In POSIX notation "CST-8" lies eight hours ahead of
  // UTC.
  tests::support::ScopedTimeZone zone_{"CST-8"};
  // The extra 250 ms show that results carry whole seconds: "now s" starts at 10:20:30.
  const timex::Time now_ = timex::Date(2024, 5, 15, 10, 20, 30) + std::chrono::milliseconds(250);
  const timex::Clock clock_ = timex::FixedClock(now_);
  const context::Context& ctx_ = context::Background();

  // "range A | B" or "text T".
  std::string Show(const std::string& value, timex::Time now) const {
    // Flattens the result to one text so that a table row can state it, and checks on the way that
    // a range has exactly two members and comes without a Text.
    const FilterTime r = FormatTableDataFilterTime(value, now, ctx_, "f1");
    if (r.Range.empty()) return "text " + r.Text;
    EXPECT_EQ(r.Range.size(), 2u);
    EXPECT_EQ(r.Text, "");
    return "range " + r.Range.value("$gte", "missing") + " | " + r.Range.value("$lt", "missing");
  }
};

// Rows differ in where the time is cut. "now - 1M" keeps the time of day and starts at 2024-04-15
// 10:20:30, while "nowzero - 1M" first cuts now to the month and starts at 2024-04-01 00:00:00.
// The same holds for "前7天当前" against "前7天". A negative count is not put in order: "now + -2d" runs
// from the 15th to the 13th, so the start lies after the end.
TEST_F(TableDataFilterTest, ValuesBecomeRangesOrTimeTexts) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"今天", "range 2024-05-15 00:00:00 | 2024-05-16 00:00:00"},
      {"昨天", "range 2024-05-14 00:00:00 | 2024-05-15 00:00:00"},
      {"明天", "range 2024-05-16 00:00:00 | 2024-05-17 00:00:00"},
      {"本周", "range 2024-05-13 00:00:00 | 2024-05-20 00:00:00"},
      {"上周", "range 2024-05-06 00:00:00 | 2024-05-13 00:00:00"},
      {"今年", "range 2024-05-01 00:00:00 | 2025-05-01 00:00:00"},
      {"去年", "range 2023-05-01 00:00:00 | 2024-05-01 00:00:00"},
      {"明年", "range 2025-05-01 00:00:00 | 2026-05-01 00:00:00"},
      {"nowinstant Q", "text 2024-04-01 00:00:00"},
      {"nowinstant - 2w", "text 2024-04-29 00:00:00"},
      {"nowinstant + 1M", "text 2024-06-01 00:00:00"},
      {"nowinstant s", "text 2024-05-15 10:20:30"},
      {"nowinstant + 30s", "text 2024-05-15 10:21:00"},
      {"now Q", "range 2024-04-01 00:00:00 | 2024-07-01 00:00:00"},
      {"当前季度", "range 2024-04-01 00:00:00 | 2024-07-01 00:00:00"},
      {"后1季度", "range 2024-04-01 00:00:00 | 2024-07-01 00:00:00"},
      {"now d", "range 2024-05-15 00:00:00 | 2024-05-16 00:00:00"},
      {"now s", "range 2024-05-15 10:20:30 | 2024-05-15 10:20:31"},
      {"当前周", "range 2024-05-13 00:00:00 | 2024-05-20 00:00:00"},
      {"当前秒", "range 2024-05-15 10:20:30 | 2024-05-15 10:20:31"},
      {"now - 1M", "range 2024-04-15 10:20:30 | 2024-05-15 10:20:30"},
      {"nowzero - 1M", "range 2024-04-01 00:00:00 | 2024-05-01 00:00:00"},
      {"nowzero + 2h", "range 2024-05-15 10:00:00 | 2024-05-15 12:00:00"},
      {"now + 90s", "range 2024-05-15 10:20:30 | 2024-05-15 10:22:00"},
      {"nowzero - 90s", "range 2024-05-15 10:19:00 | 2024-05-15 10:20:30"},
      {"前7天", "range 2024-05-08 00:00:00 | 2024-05-15 00:00:00"},
      {"前7天当前", "range 2024-05-08 10:20:30 | 2024-05-15 10:20:30"},
      {"后30分", "range 2024-05-15 10:20:00 | 2024-05-15 10:50:00"},
      {"后30秒当前", "range 2024-05-15 10:20:30 | 2024-05-15 10:21:00"},
      {"now + -2d", "range 2024-05-15 10:20:30 | 2024-05-13 10:20:30"},
      {"前-1天", "range 2024-05-16 00:00:00 | 2024-05-15 00:00:00"},
      // Unknown units: a range of two empty texts.
      {"now x", "range  | "},
      {"now dd", "range  | "},
      {"nowzero + 3x", "range  | "},
      {"前3周末", "range  | "},
      {"当前", "range  | "},
      // Wrong shapes: the empty text.
      {"nowinstant x", "text "},
      {"nowinstant * 3d", "text "},
      {"nowinstant d h", "text "},
      {"now d + 3", "text "},
      {"now * 3d", "text "},
      {"", "text "},
      // No form: the value itself.
      {"now (d)", "text now (d)"},
      {"今天 ", "text 今天 "},
      {"now", "text now"},
      {"NOW d", "text NOW d"},
      {"snow d", "range 2024-05-15 00:00:00 | 2024-05-16 00:00:00"},
      // Fixed times.
      {"2024-05-01", "text 2024-05-01 00:00:00"},
      {"2024-05", "text 2024-05-01 00:00:00"},
      {"2024", "text 2024-01-01 00:00:00"},
      {"2024-05-01T08:30:00", "text 2024-05-01 08:30:00"},
      {"2024-05-01T08:30:00Z", "text 2024-05-01 08:30:00"},
      {"20240501", "text 20240501"},
      {"yesterday", "text yesterday"},
  };
  std::vector<nlohmann::json> lines = tests::support::LogLinesOf([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value);
      EXPECT_EQ(Show(c.value, now_), c.want);
    }
  });
  // Unknown units, wrong shapes and texts of no form must all stay out of the log. The streamed
  // lines.front() is evaluated when the expectation fails, and then lines has at least one
  // element.
  EXPECT_TRUE(lines.empty()) << lines.front().dump();

  // Weeks run from Monday to Sunday, so Sunday the 19th still belongs to the week that began on
  // the 13th.
  const timex::Time sunday = timex::Date(2024, 5, 19, 9, 0, 0);
  EXPECT_EQ(Show("本周", sunday), "range 2024-05-13 00:00:00 | 2024-05-20 00:00:00");
  EXPECT_EQ(Show("当前周", sunday), "range 2024-05-13 00:00:00 | 2024-05-20 00:00:00");
  // One month before 31 March is 31 February, which rolls over instead of being clamped: 2024 has
  // 29 February days, so the surplus of two gives 2 March.
  EXPECT_EQ(Show("now - 1M", timex::Date(2024, 3, 31, 10, 0, 0)), "range 2024-03-02 10:00:00 | 2024-03-31 10:00:00");
}

// Each value has a known form but a count that is no 64-bit integer: a fraction, no digits at all,
// or 9223372036854775808, one above the largest signed value. word is the part that the message
// names, and failure is the text expected in the line's "detail" entry.
TEST_F(TableDataFilterTest, CountsThatDoNotConvertAreLoggedAndLeaveTheValue) {
  const struct {
    const char* value;
    const char* word;
    const char* failure;
  } cases[] = {
      {"now + 1.5h", "1.5h", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"nowinstant - xd", "xd", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"前天", "前天", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"前x天当前", "前x天", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"后9223372036854775808天", "后9223372036854775808天",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  const context::Context ctx = logger::NewFlowContext(ctx_, "flow-ctx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FilterTime r;
    const auto lines = tests::support::LogLinesOf([&] { r = FormatTableDataFilterTime(c.value, now_, ctx, "f1"); });
    EXPECT_TRUE(r.Range.empty());
    EXPECT_EQ(r.Text, c.value);
    // An ASSERT, because the checks below index lines[0] and need the test to stop when nothing
    // was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["msg"], "FormatTableDataFilterInMap: 流程=f1,时间=" + std::string(c.word) + ". 时间转数字失败");
    EXPECT_EQ(lines[0].value("detail", ""), c.failure);
  }
}

// Adds whole-filter walks to the fixed zone and clock. Walk takes its filter by value, so a test
// can compare the result with the filter it passed in.
class FilterWalkTest : public TableDataFilterTest {
 protected:
  // The filter after one walk; no key of any object may come or go.
  Value Walk(Value filter, const ColumnTypes& cols = {}) {
    // Copied first because the walk changes filter in place; the key sets are compared afterwards.
    const Value before = filter;
    FormatTableDataFilterInMap(ctx_, filter, cols, "f1", clock_);
    EXPECT_TRUE(tests::support::SameKeys(before, filter)) << filter.dump();
    return filter;
  }
  // What "今天" becomes at now_, from midnight on the 15th up to midnight on the 16th.
  const Value today_ = {{"$gte", "2024-05-15 00:00:00"}, {"$lt", "2024-05-16 00:00:00"}};
};

// Names must match exactly: "CreateTime" and "createTime " with a trailing space are left as they
// are.
TEST_F(FilterWalkTest, TimeKeysAreColumnsWithAFormatOrTheFourNames) {
  const Value filter = {{"createTime", "今天"}, {"time", "今天"}, {"modifyTime", "今天"}, {"createTime_default", "今天"},
                        {"updateTime", "今天"}, {"CreateTime", "今天"}, {"createTime ", "今天"}, {"due", "今天"},
                        {"name", "今天"}};
  Value want = filter;
  for (const char* key : {"createTime", "time", "modifyTime", "createTime_default"}) want[key] = today_;
  EXPECT_EQ(Walk(filter), want);

  ColumnTypes cols;
  cols["due"].Format = "YYYY-MM-DD";
  // A column's descriptor outranks the built-in names. createTime is listed here with an empty
  // Format, so its text now stays, while "updateTime" becomes a time key through a Format of "x".
  // "time" is not listed and still counts by name.
  cols["createTime"].Format = "";
  cols["updateTime"].Format = "x";
  want["createTime"] = "今天";
  want["due"] = today_;
  want["updateTime"] = today_;
  EXPECT_EQ(Walk(filter, cols), want);
}

// An operand may itself become a range object, as "$gte" does here, and a plain date gains a
// midnight time. Numbers, booleans, nulls and the list under "$in" keep their values.
TEST_F(FilterWalkTest, OperatorObjectsHaveTheirTextOperandsRewritten) {
  const Value got = Walk({{"createTime", {{"$gte", "今天"}, {"$lt", "2024-05-20"}, {"$in", {"今天"}}, {"$ne", 3}}},
                          {"time", 5},
                          {"modifyTime", true},
                          {"createTime_default", nullptr},
                          {"$or", {{"time", "今天"}}}});
  EXPECT_EQ(got, (Value{{"createTime", {{"$gte", today_}, {"$lt", "2024-05-20 00:00:00"}, {"$in", {"今天"}}, {"$ne", 3}}},
                        {"time", 5},
                        {"modifyTime", true},
                        {"createTime_default", nullptr},
                        {"$or", {{"time", "今天"}}}}));
  // A value left unchanged keeps its text, and the walk goes on.
  const auto lines = tests::support::LogLinesOf([&] {
    EXPECT_EQ(Walk({{"createTime", "前x天"}, {"time", "abc"}, {"modifyTime", "今天"}}),
              (Value{{"createTime", "前x天"}, {"time", "abc"}, {"modifyTime", today_}}));
  });
  // The one line comes from the missing digits in "前x天"; "abc" has no known form and is left
  // without a log entry.
  EXPECT_EQ(lines.size(), 1u);
}

// The second step down must use the other operator: "$and" inside "$or" and "$or" inside "$and"
// are rewritten, while "$or" inside "$or" and "$and" inside "$and" are not. A third step is not
// taken, and list elements that are no objects are skipped.
TEST_F(FilterWalkTest, FiveLevelsAreWalkedAndNoDeeper) {
  const Value filter = Value::parse(R"({
    "$or": [
      "skipped",
      {"time": "今天",
       "$or": [{"time": "今天"}],
       "$and": [{"time": "今天", "$or": [{"time": "今天"}], "$and": [{"time": "今天"}]}, 3]}
    ],
    "$and": [
      {"time": "今天",
       "$and": [{"time": "今天"}],
       "$or": [{"time": "今天", "$and": [{"time": "今天"}]}]},
      {"$or": {"time": "今天"}}
    ]
  })");
  // Starting from a copy makes the comparison check both sides: the four times set below must
  // change, and the other texts must stay as they were.
  Value want = filter;
  want["$or"][1]["time"] = today_;             // level 2
  want["$or"][1]["$and"][0]["time"] = today_;  // level 3
  want["$and"][0]["time"] = today_;            // level 4
  want["$and"][0]["$or"][0]["time"] = today_;  // level 5
  EXPECT_EQ(Walk(filter), want);
  // "$or" holding an object is ignored.
  EXPECT_EQ(Walk({{"$or", {{"time", "今天"}}}}), (Value{{"$or", {{"time", "今天"}}}}));
}

TEST_F(FilterWalkTest, OneClockReadingPerWalk) {
  int readings = 0;
  const timex::Clock counting = [&] {
    ++readings;
    return now_;
  };
  // Puts time texts at the top level, in an operator object and under "$and", so a clock read per
  // value or per level would raise the count above one.
  Value filter = {{"time", "今天"}, {"createTime", {{"$gte", "本周"}}}, {"$and", {{{"time", "now M"}}}}};
  FormatTableDataFilterInMap(ctx_, filter, {}, "f1", counting);
  EXPECT_EQ(readings, 1);
}

// Fits the template overload, which asks for a Query member that is a json::Value; Name stands for
// other settings that the call ignores.
struct Settings {
  std::string Name;
  Value Query;
};

// In the listed queries "filter" is missing, no object, or empty, so the query must come back
// equal and nothing may be logged. The last one has a time key beside the place where a filter
// would be, which must not be rewritten.
TEST_F(FilterWalkTest, OnlyAFilterObjectOfTheQueryIsWalked) {
  for (const char* query :
       {R"(null)", R"({})", R"({"filter": [{"time": "今天"}]})", R"({"filter": "今天"})", R"({"filter": 3})",
        R"({"filter": null})", R"({"filter": {}})", R"({"time": "今天"})"}) {
    SCOPED_TRACE(query);
    Settings s{"flow", Value::parse(query)};
    const Value before = s.Query;
    const auto lines = tests::support::LogLinesOf([&] { FormatTableDataFilter(ctx_, s, {}, "f1", clock_); });
    EXPECT_EQ(s.Query, before);
    EXPECT_TRUE(lines.empty());
  }
  // Here the filter is walked, but "name" is no time key and "limit" lies outside the filter, so
  // both keep their values.
  Settings s{"flow", Value::parse(R"({"filter": {"time": "今天", "name": "今天"}, "limit": 3})")};
  FormatTableDataFilter(ctx_, s, {}, "f1", clock_);
  EXPECT_EQ(s.Query, (Value{{"filter", {{"time", today_}, {"name", "今天"}}}, {"limit", 3}}));
}

// A bounded fuzzer: random values and filters never crash the rewriting and
// never change a filter's keys.
TEST_F(FilterWalkTest, RandomFiltersKeepTheirKeys) {
  // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(27);
  ColumnTypes cols;
  cols["due"].Format = "YYYY-MM-DD";
  // An empty Format on a built-in name covers the case where the descriptor switches a time key
  // off.
  cols["modifyTime"].Format = "";
  tests::support::LogLinesOf([&] {
    for (int i = 0; i < 20'000; ++i) (void)FormatTableDataFilterTime(tests::support::RandomTimeText(rng), now_, ctx_, "f");
    // Walk holds the key check itself, so its result can be dropped.
    for (int i = 0; i < 2'000; ++i) (void)Walk(tests::support::RandomFilter(rng), cols);
  });
}

}  // namespace
}  // namespace service::flow
