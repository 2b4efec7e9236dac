/*
 * Checks the calendar functions against written-out local times, from ordinary carries to changes
 * of offset and int64 extremes. The fixture sets TZ to UTC+8 before each test, and a test may
 * switch zones part way with UseZone. At builds instants through Date, and most results are read
 * back through FormatDateTime, so a table row exercises both directions. Since the zone belongs to
 * the process and is read at each conversion, an instant must be built and printed under the same
 * zone for its wall time to match.
 */
#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace service::util::timex {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Runs the test in a fixed zone (a POSIX rule, so no zone files are needed).
class TimexTest : public testing::Test {
 protected:
  // POSIX counts offsets west of UTC, so "CST-8" is eight hours east.
  void SetUp() override { UseZone("CST-8"); }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // tzset makes the C library take up the new TZ before the next conversion.
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Reads the fields in the zone in force at the call, so UseZone has to come before it.
  static Time At(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
                 std::int64_t s = 0) {
    return Date(y, mo, d, h, mi, s);
  }
  static Clock ClockAt(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi,
                       std::int64_t s) {
    // The quarter second gives the functions an instant that is not on a whole second.
    return FixedClock(At(y, mo, d, h, mi, s) + std::chrono::microseconds(250'000));
  }
};

// Each row has at least one field out of range. Month -9 of 2024 is ten months before January,
// March 2023; second -31 takes a minute from 10:20 and leaves 29 seconds.
TEST_F(TimexTest, DateCarriesOutOfRangeFieldsAndReadsBackInTheLocalZone) {
  const struct {
    std::int64_t y, mo, d, h, mi, s;
    const char* want;
  } cases[] = {
      {2024, 13, 1, 0, 0, 0, "2025-01-01 00:00:00"},  {2024, 0, 1, 0, 0, 0, "2023-12-01 00:00:00"},
      {2024, -9, 1, 0, 0, 0, "2023-03-01 00:00:00"},  {2024, 3, 0, 0, 0, 0, "2024-02-29 00:00:00"},
      {2024, 1, 32, 0, 0, 0, "2024-02-01 00:00:00"},  {2024, 5, 15, -1, 0, 0, "2024-05-14 23:00:00"},
      {2024, 5, 15, 10, 60, 0, "2024-05-15 11:00:00"}, {2024, 2, 31, 10, 0, 0, "2024-03-02 10:00:00"},
      {2023, 2, 31, 10, 0, 0, "2023-03-03 10:00:00"},  {2024, 5, 15, 10, 20, -31, "2024-05-15 10:19:29"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(At(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.want) << c.want;
  // 2024-05-15 10:20:30 at +08:00 is 02:20:30 UTC.
  EXPECT_EQ(At(2024, 5, 15, 10, 20, 30).time_since_epoch(), std::chrono::seconds(1715739630));
  // Sunday and Monday are the two ends of the weekday range, where a slip in the modulo would
  // show.
  const Civil c = ToCivil(At(2024, 5, 19));
  EXPECT_EQ(c.Weekday, 7);  // Sunday
  EXPECT_EQ(ToCivil(At(2024, 5, 13)).Weekday, 1);
}

// The counts are subtracted in the hour, minute and year functions but added in the day function,
// hence the differing signs.
TEST_F(TimexTest, ClockFunctionsCountFromTheClocksFields) {
  const Clock may = ClockAt(2024, 5, 15, 10, 20, 30);
  EXPECT_EQ(FormatDateTime(GetUnixToOldYearTime(0, 0, may)), "2024-05-01 00:00:00");
  EXPECT_EQ(FormatDateTime(GetUnixToOldYearTime(1, 0, may)), "2023-05-01 00:00:00");
  EXPECT_EQ(FormatDateTime(GetUnixToOldYearTime(0, 12, ClockAt(2024, 3, 9, 8, 0, 0))), "2023-03-01 00:00:00");
  EXPECT_EQ(FormatDateTime(GetUnixToNewTimeDay(0, may)), "2024-05-15 00:00:00");
  // 15 - 15 asks for day 0 of May, the last day of April.
  EXPECT_EQ(FormatDateTime(GetUnixToNewTimeDay(-15, may)), "2024-04-30 00:00:00");
  // Hour 1 - 3 is -2, which is 22:00 of the day before.
  EXPECT_EQ(FormatDateTime(GetLastServeralHoursFromZero(3, ClockAt(2024, 5, 15, 1, 30, 0))), "2024-05-14 22:00:00");
  EXPECT_EQ(FormatDateTime(GetLastServeralHoursFromZero(-1, may)), "2024-05-15 11:00:00");
  // Minute 2 - 5 is -3, which is 57 of the hour before; the 40 seconds are dropped.
  EXPECT_EQ(FormatDateTime(GetLastServeralMinuteFromZero(5, ClockAt(2024, 5, 15, 10, 2, 40))), "2024-05-15 09:57:00");
}

TEST_F(TimexTest, ReferenceFunctionsMoveTheReferencesFields) {
  const Time jan31 = At(2024, 1, 31, 10, 0, 0);
  EXPECT_EQ(FormatDateTime(GetFutureMonthTime(jan31, 1)), "2024-02-01 00:00:00");
  // February 2024 has 29 days, so day 31 lands on 2 March, whereas the plain month function above
  // stays on 1 February.
  EXPECT_EQ(FormatDateTime(GetFutureMonthTimeSpecific(jan31, 1, 31, 10, 0, 0)), "2024-03-02 10:00:00");
  // 2025 has no 29 February, so the day carries to 1 March.
  EXPECT_EQ(FormatDateTime(GetFutureYearTimeSpecific(At(2024, 2, 29), 1, 2, 29, 0, 0, 0)), "2025-03-01 00:00:00");
  // One microsecond short of the next second, so rounding instead of dropping the fraction would
  // show.
  const Time now = At(2024, 5, 15, 10, 20, 30) + std::chrono::microseconds(999'999);
  EXPECT_EQ(FormatDateTime(GetFutureDayTime(now, 0)), "2024-05-15 00:00:00");
  EXPECT_EQ(FormatDateTime(GetFutureDayTime(now, -1)), "2024-05-14 00:00:00");
  EXPECT_EQ(FormatDateTime(GetFutureHourTime(now, 2)), "2024-05-15 12:00:00");
  // Minute 20 - 21 is -1, so the hour falls to 9 as well.
  EXPECT_EQ(FormatDateTime(GetFutureMinuteTime(now, -21)), "2024-05-15 09:59:00");
  EXPECT_EQ(FormatDateTime(GetFutureYearTime(now, -1)), "2023-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(GetFutureDayTimeSpecific(now, 7, 10, 20, 30)), "2024-05-22 10:20:30");
  // Hour 10 - 11 is -1, so the date goes back a day while the given minute and second stand.
  EXPECT_EQ(FormatDateTime(GetFutureHourTimeSpecific(now, -11, 20, 30)), "2024-05-14 23:20:30");
  EXPECT_EQ(FormatDateTime(GetFutureMinuteTimeSpecific(now, 40, 30)), "2024-05-15 11:00:30");
  // Results are whole seconds and leave the reference alone.
  EXPECT_EQ(ToCivil(GetFutureDayTimeSpecific(now, 0, 10, 20, 30)).Microsecond, 0);
  EXPECT_EQ(ToCivil(now).Microsecond, 999'999);
}

TEST_F(TimexTest, DaylightSavingGapsAndChangesOfOffset) {
  // Summer time runs from the last Sunday of March at 02:00, the default hour of a rule, to the
  // last Sunday of October at 03:00.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 02:30 does not exist on 31 March 2024: the offset before the change reads it.
  EXPECT_EQ(FormatDateTime(At(2024, 3, 31, 2, 30, 0)), "2024-03-31 03:30:00");
  // Midnights on either side of a change are an hour less than a day apart.
  const Time sat = At(2024, 3, 30, 12, 0, 0);
  // The difference is between instants, so it is the true length of 31 March.
  EXPECT_EQ(GetFutureDayTime(sat, 2) - GetFutureDayTime(sat, 1), std::chrono::hours(23));
  // The reference lies in the repeated hour, but midnight comes before the change and must take
  // the summer offset.
  EXPECT_EQ(FormatDateTime(GetFutureDayTime(At(2024, 10, 27, 2, 30, 0), 0)), "2024-10-27 00:00:00");
}

// Where a change of offset skips or repeats midnight, a day starts at the
// first instant of its own date, west of UTC as east; a wall time that
// occurs twice is its first instant.
TEST_F(TimexTest, ADayStartsAtTheFirstInstantOfItsDate) {
  // A rule time of /24 on a Saturday is midnight as Sunday begins, so the date that loses its
  // first hour is the Sunday, while on the way back it is the Saturday that gains one. A rule of
  // /0 going back likewise lengthens the day before: 26 October has 25 hours and the 27th has 24.
  const struct {
    const char* zone;
    std::int64_t y, mo, d;
    const char* start;
    int hours;  // until the next day's start
  } cases[] = {
      {"CST5CDT,M3.2.0/0,M11.1.0/1", 2024, 3, 10, "2024-03-10 01:00:00", 23},               // midnight skipped, west
      {"CST5CDT,M3.2.0/0,M11.1.0/1", 2024, 11, 3, "2024-11-03 00:00:00", 25},               // midnight repeated, west
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2024, 9, 8, "2024-09-08 01:00:00", 23},           // skipped from 24:00
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2024, 4, 6, "2024-04-06 00:00:00", 25},           // 23:00 repeated
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2024, 4, 7, "2024-04-07 00:00:00", 24},
      {"<-04>4<-03>,M10.1.0/0,M3.4.0/0", 2024, 10, 6, "2024-10-06 01:00:00", 23},
      {"<-04>4<-03>,M10.1.0/0,M3.4.0/0", 2024, 3, 23, "2024-03-23 00:00:00", 25},
      {"EET-2EEST,M3.5.0/0,M10.5.0/0", 2024, 3, 31, "2024-03-31 01:00:00", 23},            // east
      {"EET-2EEST,M3.5.0/0,M10.5.0/0", 2024, 10, 27, "2024-10-27 00:00:00", 24},
      {"EET-2EEST,M3.5.0/0,M10.5.0/0", 2024, 10, 26, "2024-10-26 00:00:00", 25},
  };
  for (const auto& c : cases) {
    // Names the zone and date in a failure, since several rows share a zone.
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.mo) + "/" + std::to_string(c.d));
    UseZone(c.zone);
    // Noon is far from each change in the table, so the reference itself is never in doubt.
    const Time noon = At(c.y, c.mo, c.d, 12, 0, 0);
    EXPECT_EQ(FormatDateTime(GetFutureDayTime(noon, 0)), c.start);
    EXPECT_EQ(FormatDateTime(At(c.y, c.mo, c.d)), c.start);
    // Both starts are instants, so a wrong choice at either midnight changes the count of hours.
    EXPECT_EQ(GetFutureDayTime(noon, 1) - GetFutureDayTime(noon, 0), std::chrono::hours(c.hours));
  }
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time first = At(2024, 10, 27, 2, 30, 0);
  // 02:30 at +2 is 00:30 UTC; an hour later +1 holds and the clock shows 02:30 again. Had Date
  // chosen the second one, this would print 03:30.
  EXPECT_EQ(FormatDateTime(first + std::chrono::hours(1)), "2024-10-27 02:30:00") << "the first of the two";
}

TEST_F(TimexTest, HugeAmountsAreHeldAtTheEdgeWithoutOverflow) {
  const Clock may = ClockAt(2024, 5, 15, 10, 20, 30);
  const Time now = may();
  const Time far = GetUnixToNewTimeDay(kMaxInt, may);
  // Both counts are far past the edge, so they must meet at the same held value.
  EXPECT_EQ(far, GetUnixToNewTimeDay(kMaxInt / 2, may));
  // A hundred million days are about 8.64e12 seconds, still inside the limit of some 9.22e12, so
  // this is a real date short of the edge.
  EXPECT_GT(far, GetUnixToNewTimeDay(100'000'000, may));
  EXPECT_LT(GetUnixToNewTimeDay(kMinInt, may), GetUnixToNewTimeDay(-100'000'000, may));
  // The extremes strain the additions and negations; the divided values pass those but overflow
  // once multiplied into months or seconds.
  for (const std::int64_t i : {kMaxInt, kMinInt, kMaxInt / 7, kMinInt / 3}) {
    const Time results[] = {GetLastServeralHoursFromZero(i, may), GetLastServeralMinuteFromZero(i, may),
                            GetUnixToOldYearTime(i, i, may),      GetFutureMonthTimeSpecific(now, i, i, i, i, i),
                            GetFutureYearTimeSpecific(now, i, i, i, i, i, i), AddSeconds(now, i)};
    // Formatting is included because the edge years must also go through ToCivil and the text
    // buffer.
    for (const Time t : results) EXPECT_FALSE(FormatDateTime(t).empty());
  }
  // 300 years ahead would not fit an int64 of nanoseconds since 1970, which ends in 2262.
  EXPECT_EQ(FormatDateTime(GetFutureYearTime(now, 300)), "2324-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(AddSeconds(now, 90)), "2024-05-15 10:22:00");
}

}  // namespace
}  // namespace service::util::timex
