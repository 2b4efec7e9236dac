/*
 * Checks how relative time texts resolve and how the two walks write the results back into a
 * filter, with one fixed Wednesday as the reference. Text cases go through Show, which flattens a
 * DynamicTime to one line so that a table can list plain strings, while the walk cases compare
 * whole JSON values and captured log lines. The fixture sets the time zone before it builds the
 * reference time and keeps a fixed clock for the walks. A seeded random run at the end checks only
 * that keys survive.
 */
#include "service/util/formatx/dynamic_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "service/json/time_value.h"
#include "service/util/formatx/relative_time.h"
#include "tests/support/log_lines.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/time_text_fuzz.h"

namespace service::util::formatx {
namespace {

using json::Value;

// Wednesday 15 May 2024, 10:20:30.25 local time.
class DynamicTimeTest : public testing::Test {
 protected:
  // Must stay the first member: members are built in declaration order, and now_ is meant as local
  // time in this zone. In POSIX notation the sign is reversed, so "CST-8" is eight hours ahead of
  // UTC, without daylight saving.
  tests::support::ScopedTimeZone zone_{"CST-8"};
  // The quarter second gives the reference a fraction, while the expected bounds are whole
  // seconds.
  const timex::Time now_ = timex::Date(2024, 5, 15, 10, 20, 30) + std::chrono::milliseconds(250);
  const timex::Clock clock_ = timex::FixedClock(now_);
};

// A time value gets the prefix "time ", so a case fails if a form yields a text where a time value
// is due, or the reverse. Null is dumped as "null".
std::string ShowBound(const Value& v) {
  if (json::IsTimeValue(v)) return "time " + timex::FormatDateTime(json::GetTimeValue(v));
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// "range A | B", "single T" or "nothing"; a time value is "time ...".
std::string Show(const DynamicTime& d) {
  // A null range still has its two keys, so its map is not empty and it prints "range null |
  // null"; only an empty map with a null QueryTime prints "nothing".
  if (!d.TimeMap.empty()) {
    EXPECT_EQ(d.TimeMap.size(), 2u);
    EXPECT_TRUE(d.QueryTime.is_null());
    // The default "missing" keeps an absent key apart from one that is present but null.
    return "range " + ShowBound(d.TimeMap.value("$gte", Value("missing"))) + " | " +
           ShowBound(d.TimeMap.value("$lt", Value("missing")));
  }
  if (d.QueryTime.is_null()) return "nothing";
  return "single " + ShowBound(d.QueryTime);
}

// The rows fix the choice of form as well as the arithmetic. "nowinstant + d3" works because the
// digits are cut out wherever they stand, which leaves "d". "snow d" is a range because the macro
// test looks for "now" anywhere in the text. An unknown unit gives a null range in the range forms
// but nothing in the instant forms.
TEST_F(DynamicTimeTest, EveryFormResolvesAgainstTheReferenceTime) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"今天", "range time 2024-05-15 00:00:00 | time 2024-05-16 00:00:00"},
      {"昨天", "range time 2024-05-14 00:00:00 | time 2024-05-15 00:00:00"},
      {"明天", "range time 2024-05-16 00:00:00 | time 2024-05-17 00:00:00"},
      {"本周", "range time 2024-05-13 00:00:00 | time 2024-05-20 00:00:00"},
      {"上周", "range time 2024-05-06 00:00:00 | time 2024-05-13 00:00:00"},
      {"今年", "range time 2024-05-01 00:00:00 | time 2025-05-01 00:00:00"},
      {"去年", "range time 2023-05-01 00:00:00 | time 2024-05-01 00:00:00"},
      {"明年", "range time 2025-05-01 00:00:00 | time 2026-05-01 00:00:00"},
      {"now d", "range 2024-05-15 00:00:00 | 2024-05-16 00:00:00"},
      {"now - 2d", "range 2024-05-13 10:20:30 | 2024-05-15 10:20:30"},
      {"nowzero - 2d", "range 2024-05-13 00:00:00 | 2024-05-15 00:00:00"},
      {"now Q", "range 2024-04-01 00:00:00 | 2024-07-01 00:00:00"},
      {"now s", "range 2024-05-15 10:20:30 | 2024-05-15 10:20:31"},
      {"now + 90s", "range 2024-05-15 10:20:30 | 2024-05-15 10:22:00"},
      {"nowzero + 2h", "range 2024-05-15 10:00:00 | 2024-05-15 12:00:00"},
      {"now + 1w", "range 2024-05-15 10:20:30 | 2024-05-22 10:20:30"},
      {"nowzero + 1Y", "range 2024-01-01 00:00:00 | 2025-01-01 00:00:00"},
      {"now + -2d", "range 2024-05-15 10:20:30 | 2024-05-13 10:20:30"},
      {"nowzero + -2d", "range 2024-05-15 00:00:00 | 2024-05-13 00:00:00"},
      {"当前季度", "range 2024-04-01 00:00:00 | 2024-07-01 00:00:00"},
      {"当前周", "range 2024-05-13 00:00:00 | 2024-05-20 00:00:00"},
      {"当前秒", "range 2024-05-15 10:20:30 | 2024-05-15 10:20:31"},
      {"前1季度", "range 2024-01-01 00:00:00 | 2024-04-01 00:00:00"},
      {"前3天", "range 2024-05-12 00:00:00 | 2024-05-15 00:00:00"},
      {"前3天当前", "range 2024-05-12 10:20:30 | 2024-05-15 10:20:30"},
      {"前2年", "range 2022-01-01 00:00:00 | 2024-01-01 00:00:00"},
      {"前-1天", "range 2024-05-16 00:00:00 | 2024-05-15 00:00:00"},
      {"后10分", "range 2024-05-15 10:20:00 | 2024-05-15 10:30:00"},
      {"后1季度", "range 2024-04-01 00:00:00 | 2024-07-01 00:00:00"},
      {"后2时当前", "range 2024-05-15 10:20:30 | 2024-05-15 12:20:30"},
      {"后5秒", "range 2024-05-15 10:20:30 | 2024-05-15 10:20:35"},
      // Unknown units.
      {"前3个月", "range null | null"},
      {"前3周末", "range null | null"},
      {"now x", "range null | null"},
      {"now dd", "range null | null"},
      {"now + 3x", "range null | null"},
      {"当前", "range null | null"},
      // Instants.
      {"nowinstant w", "single 2024-05-13 00:00:00"},
      {"nowinstant Q", "single 2024-04-01 00:00:00"},
      {"nowinstant + 1w", "single 2024-05-20 00:00:00"},
      {"nowinstant - 2w", "single 2024-04-29 00:00:00"},
      {"nowinstant + 1M", "single 2024-06-01 00:00:00"},
      {"nowinstant - 1Q", "single 2024-01-01 00:00:00"},
      {"nowinstant s", "single 2024-05-15 10:20:30"},
      {"nowinstant + 30s", "single 2024-05-15 10:21:00"},
      {"nowinstant + d3", "single 2024-05-18 00:00:00"},
      {"2024-05-15", "single 2024-05-15 00:00:00"},
      {"2024-05", "single 2024-05-01 00:00:00"},
      {"2024", "single 2024-01-01 00:00:00"},
      {"2024-05-01T08:30:00", "single 2024-05-01 08:30:00"},
      {"2024-05-01T08:30:00Z", "single 2024-05-01 08:30:00"},
      // Nothing.
      {"", "nothing"},
      {"nowinstant x", "nothing"},
      {"nowinstant * 3d", "nothing"},
      {"nowinstant d h", "nothing"},
      {"nowinstant + 3x", "nothing"},
      {"nowinstant + 1 d", "nothing"},
      {"now ? 3d", "nothing"},
      {"now ++ 3d", "nothing"},
      {"now d + 3", "nothing"},
      {"snow d", "range 2024-05-15 00:00:00 | 2024-05-16 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(GenerateDynamicFormatTime(now_, c.text)), c.want);
  }
}

// Two kinds of failure are kept apart: a recognised form whose count is no 64-bit integer gives
// CountError, and a text that matches no form reaches the date parser and gives ParseError. "前天"
// belongs to the first kind, since it starts like a phrase but holds no digits.
TEST_F(DynamicTimeTest, CountsThatDoNotConvertAndTextsThatDoNotParseFail) {
  const struct {
    const char* text;
    const char* want;
  } count_cases[] = {
      {"前1.5天", "时间周期转数字失败:strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"前天", "时间周期转数字失败:strconv.ParseInt: parsing \"\": invalid syntax"},
      {"now + 1.5h", "时间周期转数字失败:strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"nowinstant - xd", "时间周期转数字失败:strconv.ParseInt: parsing \"\": invalid syntax"},
      {"后99999999999999999999天",
       "时间周期转数字失败:strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : count_cases) {
    SCOPED_TRACE(c.text);
    try {
      GenerateDynamicFormatTime(now_, c.text);
      // Reached only if nothing was thrown; an exception of another type passes the handler below
      // and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const CountError& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
  // Each of these slips past the relative forms: "now" has no second word, the parenthesis in "now
  // (1d)" rules out a macro, "NOW d" differs in case, and the trailing blank in "今天 " spoils the
  // whole-text match.
  for (const char* text : {"abc", "now", "now (1d)", "NOW d", "今天 ", "20240501", "yesterday"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(GenerateDynamicFormatTime(now_, text), timex::ParseError);
  }
}

// Collects the top-level keys only, so two filters can be compared by their keys whatever happened
// to the values.
std::set<std::string> KeysOf(const Value& v) {
  std::set<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.insert(k);
  return keys;
}

// One filter mixes keys that must change with keys that must not: near misses of a fixed name
// ("Time", " time"), a plain field holding a time word, values that are not texts, and texts that
// fail to resolve.
TEST_F(DynamicTimeTest, WalkReplacesValuesOfTimeFieldsOnly) {
  Value filter = {
      {"createTime", "今天"},
      {"updateTime", ""},
      {"time", 5},
      {"endTime", {{"$gte", "now - 1d"}, {"$lt", "2024-05-16"}, {"$in", {"今天"}}, {"$ne", 3}}},
      {"startTime", "abc"},
      {"name", "今天"},
      {"Time", "今天"},
      {" time", "今天"},
      {"due", "now d"},
      {"modifyTime", "now d"},
      {"printTime", true},
      {"confirmTime", {{"$gte", "前x天"}}},
  };
  // A copy is needed because the walk edits the filter in place.
  const Value before = filter;
  ColumnTypes cols;
  cols["due"].Format = "YYYY-MM-DD";
  // A column entry with an empty Format settles the matter: the key is not compared with the fixed
  // names afterwards, so "modifyTime" stays untouched.
  cols["modifyTime"].Format = "";
  const auto lines = tests::support::LogLinesOf([&] { FormatDynamicTimeRangeMap(filter, cols, clock_); });

  EXPECT_EQ(KeysOf(filter), KeysOf(before));
  // A word form is stored as time values, so the expected bounds are wrapped in TimeValue; the
  // texts used for "due" below would not match.
  EXPECT_EQ(filter["createTime"], (Value{{"$gte", json::TimeValue(timex::Date(2024, 5, 15, 0, 0, 0))},
                                         {"$lt", json::TimeValue(timex::Date(2024, 5, 16, 0, 0, 0))}}));
  // The empty text resolves to nothing, so its value becomes null while the key stays.
  EXPECT_TRUE(filter["updateTime"].is_null());
  EXPECT_EQ(filter["time"], 5);
  // An operator's text becomes a range inside the operator map.
  EXPECT_EQ(filter["endTime"], (Value{{"$gte", {{"$gte", "2024-05-14 10:20:30"}, {"$lt", "2024-05-15 10:20:30"}}},
                                      {"$lt", "2024-05-16 00:00:00"},
                                      {"$in", {"今天"}},
                                      {"$ne", 3}}));
  // The failed parse leaves the original text in place.
  EXPECT_EQ(filter["startTime"], "abc");
  for (const char* unchanged : {"name", "Time", " time", "modifyTime", "printTime"})
    EXPECT_EQ(filter[unchanged], before[unchanged]) << unchanged;
  EXPECT_EQ(filter["due"], (Value{{"$gte", "2024-05-15 00:00:00"}, {"$lt", "2024-05-16 00:00:00"}}));

  EXPECT_EQ(filter["confirmTime"], before["confirmTime"]);

  // Keys are visited in order: the operator map of "confirmTime" logs the
  // failure's text, the text of "startTime" the walk's line with the failure
  // as its detail.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"], "时间周期转数字失败:strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_EQ(lines[1]["level"], "ERROR");
  EXPECT_EQ(lines[1]["msg"], "FormatDynamicTimeRangeMap: 格式化时间错误");
  // The expected detail is taken from the exception itself, so the parser's wording is not
  // repeated here.
  try {
    GenerateDynamicFormatTime(now_, "abc");
  } catch (const timex::ParseError& e) {
    EXPECT_EQ(lines[1].value("detail", ""), e.what());
  }
}

TEST_F(DynamicTimeTest, WalkGoesTwoLevelsIntoOrAndAnd) {
  // The elements 7 and "x" are not objects and must be passed over without stopping the walk of
  // their lists.
  Value filter = Value::parse(R"({
    "$or": [
      {"createTime": "前3天", "$or": [{"createTime": "前3天"}],
       "$and": [{"createTime": "前3天", "$or": [{"createTime": "前3天"}]}, "x"]},
      7
    ],
    "$and": [
      {"time": "now d", "$or": [{"time": "now d", "$and": [{"time": "now d"}]}], "$and": {"time": "now d"}}
    ]
  })");
  const Value before = filter;
  FormatDynamicTimeRangeMap(filter, ColumnTypes{}, clock_);

  const Value past = {{"$gte", "2024-05-12 00:00:00"}, {"$lt", "2024-05-15 00:00:00"}};
  const Value today = {{"$gte", "2024-05-15 00:00:00"}, {"$lt", "2024-05-16 00:00:00"}};
  // Starts from the untouched copy and changes four places, so the full comparison at the end also
  // catches a value resolved where the walk should not go.
  Value want = before;
  want["$or"][0]["createTime"] = past;                // level 2
  want["$or"][0]["$and"][0]["createTime"] = past;     // level 3
  want["$and"][0]["time"] = today;                    // level 2
  want["$and"][0]["$or"][0]["time"] = today;          // level 3
  // A second "$or" in an "$or" element, the level below 3 and a nested key that
  // holds no list are not walked.
  EXPECT_EQ(filter, want);
}

// The map is handled member by member: the list under "$in" is not a text and stays, the empty
// text becomes null, and the bad count keeps its text and costs one log line without stopping the
// others.
TEST_F(DynamicTimeTest, LoopMapResolvesTextMembersAndLogsFailuresByTheirText) {
  Value map = {{"$gte", "前3天"}, {"$lt", "前x天"}, {"$eq", ""}, {"$in", {"今天"}}};
  const auto lines = tests::support::LogLinesOf([&] { FormatDynamicTimeLoopMap(map, clock_); });
  EXPECT_EQ(map, (Value{{"$gte", {{"$gte", "2024-05-12 00:00:00"}, {"$lt", "2024-05-15 00:00:00"}}},
                        {"$lt", "前x天"},
                        {"$eq", nullptr},
                        {"$in", {"今天"}}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "时间周期转数字失败:strconv.ParseInt: parsing \"\": invalid syntax");
}

// Three time values sit at different depths, yet the clock may be read once only; with a reading
// per value, bounds within one filter could fall on different sides of midnight.
TEST_F(DynamicTimeTest, OneClockReadingPerWalk) {
  int readings = 0;
  const timex::Clock counting = [&] {
    ++readings;
    return now_;
  };
  Value filter = {{"createTime", "今天"}, {"time", {{"$gte", "本周"}}}, {"$or", {{{"endTime", "now M"}}}}};
  FormatDynamicTimeRangeMap(filter, ColumnTypes{}, counting);
  EXPECT_EQ(readings, 1);
}

// A bounded fuzzer: random filters are walked without a crash, and every
// object keeps its keys.
TEST_F(DynamicTimeTest, RandomFiltersKeepTheirKeys) {
  // The fixed seed makes each run produce the same filters, so a failure can be repeated.
  std::mt19937_64 rng(15);
  ColumnTypes cols;
  cols["due"].Format = "YYYY-MM-DD hh:mm:ss";
  cols["modifyTime"].Format = "";
  // The captured lines are dropped: random texts that do not resolve are logged, and that output
  // is of no interest here.
  tests::support::LogLinesOf([&] {
    for (int i = 0; i < 2'000; ++i) {
      Value filter = tests::support::RandomFilter(rng);
      const Value before = filter;
      FormatDynamicTimeRangeMap(filter, cols, clock_);
      // Runs on the result of the first walk, so it also meets the values that walk has written.
      // The copy was taken before both calls, so the check covers them together.
      FormatDynamicTimeLoopMap(filter, clock_);
      // ASSERT_TRUE returns from the lambda, which ends the loop at the first bad filter and
      // prints the input that caused it.
      ASSERT_TRUE(tests::support::SameKeys(before, filter)) << before.dump();
    }
  });
}

}  // namespace
}  // namespace service::util::formatx
