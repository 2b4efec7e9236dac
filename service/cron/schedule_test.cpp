/*
 * Checks parsing and the search for the next run together, through the public calls only. At turns
 * local wall-clock text into a time point, ParseSchedule and Next do the work, and Text turns the
 * result back into text, so expectations can be written as plain strings. Separate tests cover a
 * start between two seconds, expressions that must be refused, and the exact wording of two
 * refusals.
 */
#include "service/cron/schedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>

namespace {

namespace sc = service::cron;
using namespace std::chrono_literals;

// Local wall-clock times, so the cases hold in any zone without a clock change nearby.
sc::TimePoint At(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // The text carries no daylight saving information, so mktime is asked to determine it for that
  // date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string Text(std::optional<sc::TimePoint> t) {
  // Gives an empty result its own text, so a schedule that cannot match fits in the same table as
  // the others.
  if (!t) return "never";
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %a", &tm);
  // A result off the whole second gets a suffix and so fails the comparison, although the printed
  // date and time would look right.
  const bool whole = std::chrono::floor<std::chrono::seconds>(*t) == *t;
  return std::string(out) + (whole ? "" : " (fraction)");
}

// Both times are local; want is in the form Text prints, weekday included, while from has no
// weekday because At does not read one.
struct NextCase {
  const char* expression;
  const char* from;
  const char* want;
};

TEST(ScheduleTest, NextTimes) {
  // 2026-03-10 is a Tuesday.
  const NextCase cases[] = {
      {"0/1 * * * * ?", "2026-03-10 12:00:00", "2026-03-10 12:00:01 Tue"},
      {"* * * * * *", "2026-03-10 23:59:59", "2026-03-11 00:00:00 Wed"},
      {"*/15 * * * * ?", "2026-03-10 12:00:14", "2026-03-10 12:00:15 Tue"},
      {"*/15 * * * * ?", "2026-03-10 12:00:45", "2026-03-10 12:01:00 Tue"},
      {"10-12 * * * * ?", "2026-03-10 12:00:12", "2026-03-10 12:01:10 Tue"},
      {"0 5,35 * * * ?", "2026-03-10 12:06:00", "2026-03-10 12:35:00 Tue"},
      {"0 0 9-17/4 * * ?", "2026-03-10 14:00:00", "2026-03-10 17:00:00 Tue"},
      {"0 0 9-17/4 * * ?", "2026-03-10 17:00:00", "2026-03-11 09:00:00 Wed"},
      {"0 30 20/2 * * ?", "2026-03-10 22:30:00", "2026-03-11 20:30:00 Wed"},
      {"0 0 0 ? JAN,jul *", "2026-03-10 12:00:00", "2026-07-01 00:00:00 Wed"},
      {"0 0 0 1 Feb-apr ?", "2026-03-10 12:00:00", "2026-04-01 00:00:00 Wed"},
      {"0 0 12 ? * MON-FRI", "2026-03-13 12:00:00", "2026-03-16 12:00:00 Mon"},
      {"0 0 0 ? * 7", "2026-03-10 12:00:00", "2026-03-15 00:00:00 Sun"},
      {"0 0 0 ? * sun", "2026-03-10 12:00:00", "2026-03-15 00:00:00 Sun"},
      {"0 0 0 ? * 0,6", "2026-03-10 12:00:00", "2026-03-14 00:00:00 Sat"},
      // Both days restricted: either matches.
      {"0 0 0 1 * MON", "2026-03-10 12:00:00", "2026-03-16 00:00:00 Mon"},
      {"0 0 0 1 * MON", "2026-03-30 00:00:00", "2026-04-01 00:00:00 Wed"},
      {"0 0 0 */10 * MON", "2026-03-10 12:00:00", "2026-03-11 00:00:00 Wed"},
      // One restricted: it alone decides.
      {"0 0 0 1 * *", "2026-03-10 12:00:00", "2026-04-01 00:00:00 Wed"},
      {"0 0 0 1 * ?", "2026-03-10 12:00:00", "2026-04-01 00:00:00 Wed"},
      {"0 0 0 * * MON", "2026-03-10 12:00:00", "2026-03-16 00:00:00 Mon"},
      // Month ends, leap day, year end.
      {"0 0 0 31 * ?", "2026-04-01 00:00:00", "2026-05-31 00:00:00 Sun"},
      {"0 0 0 29 2 ?", "2026-03-10 12:00:00", "2028-02-29 00:00:00 Tue"},
      {"59 59 23 31 12 ?", "2026-03-10 12:00:00", "2026-12-31 23:59:59 Thu"},
      {"59 59 23 31 12 ?", "2026-12-31 23:59:59", "2027-12-31 23:59:59 Fri"},
      {"0 0 0 30 2 ?", "2026-03-10 12:00:00", "never"},
      // Descriptors.
      {"@yearly", "2026-03-10 12:00:00", "2027-01-01 00:00:00 Fri"},
      {"@annually", "2026-03-10 12:00:00", "2027-01-01 00:00:00 Fri"},
      {"@monthly", "2026-03-10 12:00:00", "2026-04-01 00:00:00 Wed"},
      {"@weekly", "2026-03-10 12:00:00", "2026-03-15 00:00:00 Sun"},
      {"@daily", "2026-03-10 12:00:00", "2026-03-11 00:00:00 Wed"},
      {"@midnight", "2026-03-10 12:00:00", "2026-03-11 00:00:00 Wed"},
      {"@hourly", "2026-03-10 12:30:00", "2026-03-10 13:00:00 Tue"},
      {"@every 1m30s", "2026-03-10 12:00:00", "2026-03-10 12:01:30 Tue"},
      {" @every 1h ", "2026-03-10 12:00:00", "2026-03-10 13:00:00 Tue"},
      {"@every 300ms", "2026-03-10 12:00:00", "2026-03-10 12:00:01 Tue"},
  };
  for (const NextCase& c : cases) {
    // The expression and start time are added to the message because all rows share this one
    // assertion.
    EXPECT_EQ(Text(sc::ParseSchedule(c.expression).Next(At(c.from))), c.want) << c.expression << " after " << c.from;
  }
}

// Covers both paths of Next, fields and fixed delay. From 12:00:00.250 the start is first cut to
// 12:00:00, so a delay of 2s gives 12:00:02, not 12:00:02.250.
TEST(ScheduleTest, NextIsOnTheWholeSecondAfterAFraction) {
  const sc::TimePoint from = At("2026-03-10 12:00:00") + 250ms;
  EXPECT_EQ(Text(sc::ParseSchedule("* * * * * ?").Next(from)), "2026-03-10 12:00:01 Tue");
  EXPECT_EQ(Text(sc::ParseSchedule("@every 2s").Next(from)), "2026-03-10 12:00:02 Tue");
}

// The rows fail at different stages: a wrong field count, a value outside its field, a reversed
// range, a zero step, or an unknown name. "MONDAY" is refused because a name must match in full
// length, and "-1" because it splits into an empty low end and "1".
TEST(ScheduleTest, RefusesBadExpressions) {
  const char* bad[] = {
      "",           "   ",           "0 * * * *",     "0 0 0 * * * *", "60 * * * * ?",  "* 60 * * * ?",
      "* * 24 * * ?", "* * * 0 * ?",  "* * * 32 * ?",  "* * * * 0 ?",   "* * * * 13 ?",  "* * * * * 8",
      "5-1 * * * * ?", "*/0 * * * * ?", "70/5 * * * * ?", "a * * * * ?",  "* * * * FOO ?", "* * * * * MONDAY",
      "1-2-3 * * * * ?", "1/2/3 * * * * ?", "*-5 * * * * ?", ",1 * * * * ?", "-1 * * * * ?", "@every",
      "@every x",   "@every -1s",    "@every 0s",     "@fortnightly",  "@DAILY",        "0 0 0 * * ? extra",
  };
  for (const char* expression : bad) EXPECT_THROW(sc::ParseSchedule(expression), std::runtime_error) << '"' << expression << '"';
}

TEST(ScheduleTest, RefusalSaysWhy) {
  try {
    sc::ParseSchedule("0 * * * *");
    // Reached only if nothing was thrown; without it an accepted expression would let the test
    // pass.
    FAIL() << "a five-field expression was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "expected exactly 6 fields (seconds first), found 5: \"0 * * * *\"");
  }
  try {
    sc::ParseSchedule("0 0 25 * * ?");
    FAIL() << "hour 25 was accepted";
  } catch (const std::runtime_error& e) {
    // The message quotes "25" alone, not the whole expression, because ParseRange sees just one
    // comma-separated part. The limits come from the hour entry of the field table.
    EXPECT_STREQ(e.what(), "hour out of range (0-23): \"25\"");
  }
}

}  // namespace
