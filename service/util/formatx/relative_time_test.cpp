/*
 * Checks that relative time texts resolve to the right ranges and instants, or fail with the right
 * exception. The fixture pins the local zone and flattens a result to one line of text, so the
 * calendar cases can compare against literals. The other tests call the resolver directly, because
 * they need the exception's parts, the raw instants or just the absence of other failures. The
 * reference times are fixed, so no outcome depends on the clock.
 */
#include "service/util/formatx/relative_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/layout.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/time_text_fuzz.h"

namespace service::util::formatx {
namespace {

using Kind = RelativeTime::Kind;

class RelativeTimeTest : public testing::Test {
 protected:
  // POSIX zone texts count hours west of Greenwich, so "CST-8" is eight hours ahead of UTC. As a
  // fixture member it is in force before a test body builds its first local time.
  tests::support::ScopedTimeZone zone_{"CST-8"};

  static std::string Resolve(std::string_view text, timex::Time now) {
    const RelativeTime r = ResolveRelativeTime(text, now);
    switch (r.kind) {
      case Kind::Range:
        return timex::FormatDateTime(r.Start) + " | " + timex::FormatDateTime(r.End);
      case Kind::Instant:
        return timex::FormatDateTime(r.At);
      case Kind::NullRange:
        return "null range";
      case Kind::Nothing:
        return "nothing";
    }
    return "?";
  }
};

TEST_F(RelativeTimeTest, WeeksBeginOnMondayAndMonthsCarryOver) {
  const timex::Time sunday = timex::Date(2024, 5, 19, 22, 0, 0);
  EXPECT_EQ(Resolve("本周", sunday), "2024-05-13 00:00:00 | 2024-05-20 00:00:00");
  EXPECT_EQ(Resolve("当前周", sunday), "2024-05-13 00:00:00 | 2024-05-20 00:00:00");
  EXPECT_EQ(Resolve("上周", sunday), "2024-05-06 00:00:00 | 2024-05-13 00:00:00");
  EXPECT_EQ(Resolve("nowinstant w", sunday), "2024-05-13 00:00:00");

  // A day the target month lacks runs on into the next one: 31 January plus a month is "31
  // February", and with 29 days in February 2024 that is 2 March. 29 February a year on becomes 1
  // March 2025 the same way.
  EXPECT_EQ(Resolve("now + 1M", timex::Date(2024, 1, 31, 10, 0, 0)), "2024-01-31 10:00:00 | 2024-03-02 10:00:00");
  EXPECT_EQ(Resolve("now - 1M", timex::Date(2024, 3, 31, 10, 0, 0)), "2024-03-02 10:00:00 | 2024-03-31 10:00:00");
  EXPECT_EQ(Resolve("now + 1Y", timex::Date(2024, 2, 29, 10, 0, 0)), "2024-02-29 10:00:00 | 2025-03-01 10:00:00");
  // The quarter of a month at a quarter's end, and the year words across a year's end.
  EXPECT_EQ(Resolve("now Q", timex::Date(2024, 12, 31, 23, 59, 59)), "2024-10-01 00:00:00 | 2025-01-01 00:00:00");
  EXPECT_EQ(Resolve("今年", timex::Date(2024, 12, 31, 23, 59, 59)), "2024-12-01 00:00:00 | 2025-12-01 00:00:00");
}

TEST_F(RelativeTimeTest, CountErrorsCarryTheWordAndTheConversionFailure) {
  const timex::Time now = timex::Date(2024, 5, 15, 10, 20, 30);
  // "后天" has nothing between its direction and its unit, so the empty count fails as a conversion.
  const struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"now + 1.5h", "1.5h"},
      {"nowinstant - xd", "xd"},
      {"前x天当前", "前x天"},
      {"后天", "后天"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ResolveRelativeTime(c.text, now);
      ADD_FAILURE() << "no error";
    } catch (const CountError& e) {
      EXPECT_EQ(e.Word(), c.word);
      EXPECT_EQ("时间周期转数字失败:" + std::string(e.Failure().what()), e.what());
    }
  }
}

// Counts reach the whole int64 range: the bounds are held at the calendar's
// edge instead of wrapping round.
TEST_F(RelativeTimeTest, HugeCountsGiveBoundsAtTheEdge) {
  const timex::Time now = timex::Date(2024, 5, 15, 10, 20, 30);
  for (const char* unit : {"s", "m", "h", "d", "w", "M", "Q", "Y"}) {
    // Subtracting the lowest count is the hardest case: its negation, 9223372036854775808, is one
    // more than int64 can hold.
    for (const char* count : {"9223372036854775807", "-9223372036854775808"}) {
      for (const char* form : {"now + ", "nowzero - ", "nowinstant + ", "nowinstant - "}) {
        const std::string text = form + std::string(count) + unit;
        SCOPED_TRACE(text);
        const RelativeTime r = ResolveRelativeTime(text, now);
        EXPECT_NE(r.kind, Kind::Nothing);
        EXPECT_NE(r.kind, Kind::NullRange);
      }
    }
  }
  const RelativeTime far = ResolveRelativeTime("nowinstant + 9223372036854775807w", now);
  // A sum that wrapped round could land on the wrong side of now, so direction is checked as well
  // as distance.
  EXPECT_GT(far.At, now + std::chrono::years(100'000));
  const RelativeTime back = ResolveRelativeTime("前9223372036854775807年", now);
  EXPECT_LT(back.Start, now - std::chrono::years(100'000));
}

// A bounded fuzzer: random texts of the grammar's pieces resolve or fail with
// one of the two failures, never otherwise.
TEST_F(RelativeTimeTest, RandomTextsResolveOrFailCleanly) {
  // The fixed seed lets a failing text come up again on the next run.
  std::mt19937_64 rng(20240515);
  const timex::Time now = timex::Date(2024, 5, 15, 10, 20, 30);
  for (int i = 0; i < 20'000; ++i) {
    const std::string text = tests::support::RandomTimeText(rng);
    try {
      const RelativeTime r = ResolveRelativeTime(text, now);
      (void)GenerateDynamicFormatTime(now, text);
      if (r.kind == Kind::Range) {
        EXPECT_FALSE(timex::FormatDateTime(r.Start).empty()) << text;
      }
    } catch (const CountError&) {
    } catch (const timex::ParseError&) {
    }
  }
}

}  // namespace
}  // namespace service::util::formatx
