/*
 * Checks FormatLayout with whole layouts and their expected text, first in the local zone and then
 * in fixed zones. The first test passes no location, so its expected strings hold only while the
 * local zone is eight hours ahead of UTC and named CST.
 */
#include "service/util/timex/format.h"

#include <gtest/gtest.h>

#include <string>

#include "service/util/timex/zone_test.h"

namespace service::util::timex {
namespace {

using FormatLayoutTest = testing::ZoneTest;

TEST_F(FormatLayoutTest, ElementsOfTheReferenceTime) {
  // Tuesday 2024-03-05 08:09:10.012300 in the local zone (UTC+8, "CST").
  const Time t = Date(2024, 3, 5, 8, 9, 10) + std::chrono::microseconds(12300);
  const Time pm = Date(2024, 11, 25, 15, 4, 5);
  // In the fractions row the time has .012300: six 9s lose the trailing zeros, while a single 9
  // sees only a 0 and vanishes with its dot, leaving the space before it.
  const std::pair<std::string, std::string> cases[] = {
      {"2006-01-02", "2024-03-05"},
      {"15:04:05", "08:09:10"},
      {"2006-01-02 15:04:05", "2024-03-05 08:09:10"},
      {"06 1 2 3 4 5", "24 3 5 8 9 10"},
      {"Jan January Mon Monday", "Mar March Tue Tuesday"},
      {"_2|02|2", " 5|05|5"},
      {"03:04 PM pm", "08:09 AM am"},
      {".000 .999999 ,00 .99 .9", ".012 .0123 ,01 .01 "},
      {"MST -0700 -07:00 -07 Z0700 Z07:00", "CST +0800 +08:00 +08 +0800 +08:00"},
      // Not elements: a lower-case letter after Jan or Mon.
      {"Janet Month _x", "Janet Month _x"},
      // A run of zeros followed by another digit is no fraction: ".", "00", "01".
      {".0001", ".0003"},
      {"_2006", "_2024"},
      {"年2006月01", "年2024月03"},
      {"", ""},
  };
  for (const auto& [layout, want] : cases) EXPECT_EQ(FormatLayout(t, layout), want) << layout;
  EXPECT_EQ(FormatLayout(pm, "3:04PM Monday _2"), "3:04PM Monday 25");
  EXPECT_EQ(FormatLayout(Date(2024, 3, 5, 0, 0, 0), "3 03 .999"), "12 12 ");
}

// 08:09 UTC less five and a half hours is 02:39. That zone has no abbreviation, so MST falls back
// to -0530.
TEST_F(FormatLayoutTest, FixedZones) {
  const Time t = Date(2024, 3, 5, 8, 9, 10, Location::UTC());
  EXPECT_EQ(FormatLayout(t, "15:04 MST Z07:00 -0700", Location::UTC()), "08:09 UTC Z +0000");
  EXPECT_EQ(FormatLayout(t, "15:04 MST Z07:00 -07:00:00", Location::Fixed(-(5 * 3600 + 30 * 60))),
            "02:39 -0530 -05:30 -05:30:00");
}

}  // namespace
}  // namespace service::util::timex
