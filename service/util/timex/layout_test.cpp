/*
 * Checks how a layout is chosen for a text, how the text is parsed by it and how a mismatch is
 * reported. Each test walks a table of text and expected result, and sends the text through
 * FormatTimeFormat; the later two hand that layout on to ConvertStringToTime. The fixture sets the
 * local zone to UTC+8, so a time read as local and one read as UTC give different clock readings.
 */
#include "service/util/timex/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "service/util/timex/zone_test.h"

namespace service::util::timex {
namespace {

using LayoutTest = testing::ZoneTest;

// Layouts are compared in their String form. The choice does not validate: the eight bytes of
// "20240515" still get the full date and time layout, and the error is left to parsing. Nor need a
// layout cover its whole text: the 24 bytes ending in ".1234" get one that stops at the seconds.
TEST_F(LayoutTest, FormatTimeFormatChoosesByLengthAndMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024", "YYYY"},
      {"2024-05", "YYYY-MM"},
      {"2024-05-15", "YYYY-MM-DD"},
      {"20240515", "YYYY-MM-DD hh:mm:ss"},
      {"2024-05-15 10:20:30", "YYYY-MM-DD hh:mm:ss"},
      {"2024-05-15T10:20:30", "YYYY-MM-DDThh:mm:ss"},
      {"2024-05-15T10:20:30Z", "YYYY-MM-DDThh:mm:ssZ"},
      {"2024-05-15T10:20:30.Z", "YYYY-MM-DDThh:mm:ss"},
      {"2024-05-15T10:20:30.123Z", "YYYY-MM-DDThh:mm:ss.fffZ"},
      {"2024-05-15T10:20:30+08:00", "YYYY-MM-DDThh:mm:ss+08:00"},
      {"2024-05-15 10:20:30.1234", "YYYY-MM-DD hh:mm:ss"},
      // 25 bytes without "Z" always end in an offset, whatever they hold.
      {"2024-05-15 10:20:30.12345", "YYYY-MM-DD hh:mm:ss.12345"},
      {"2024-05-15T10:20:30.123+08:00", "YYYY-MM-DDThh:mm:ss.fff+08:00"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(FormatTimeFormat(data).String(), want) << data;
}

// An offset in the text does not move the time: 08:30 with "-05:00" is still 08:30 in the zone
// passed in.
TEST_F(LayoutTest, ParsesInTheGivenZoneWithZonesAsLiteralText) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024", "2024-01-01 00:00:00"},
      {"2024-05", "2024-05-01 00:00:00"},
      {"2024-05-15", "2024-05-15 00:00:00"},
      {"2024-05-15T08:30:00", "2024-05-15 08:30:00"},
      {"2024-05-15T08:30:00Z", "2024-05-15 08:30:00"},
      {"2024-05-15T08:30:00.123Z", "2024-05-15 08:30:00"},
      {"2024-05-15T08:30:00-05:00", "2024-05-15 08:30:00"},
      {"2024-05-15T08:30:00.123456789+01:00", "2024-05-15 08:30:00"},
      // A fraction the layout does not name is still read after the seconds.
      {"2024-05-15 08:30:00.5", "2024-05-15 08:30:00"},
      {"2024-02-29 23:59:59", "2024-02-29 23:59:59"},
  };
  for (const auto& [text, want] : cases) {
    // Reading and printing both use the local zone, so the wall time must come back unchanged.
    EXPECT_EQ(FormatDateTime(ConvertStringToTime(FormatTimeFormat(text), text, Location::Local())), want) << text;
  }
  const Layout layout = FormatTimeFormat("2024-05-15T08:30:00.123Z");
  const Time t = ConvertStringToTime(layout, "2024-05-15T08:30:00.123Z", Location::UTC());
  EXPECT_EQ(FormatDateTime(t), "2024-05-15 16:30:00");  // 08:30 UTC read back at +08:00
  // FormatDateTime drops the fraction, so the parsed .123 is checked through the civil fields, as
  // 123000 microseconds.
  EXPECT_EQ(ToCivil(t).Microsecond, 123'000);
}

// The whole message is compared, so the unread rest of the text and the field it failed on are
// pinned too. With two blanks before the hour, the first matches the literal and the second is
// left to fail as "hh".
TEST_F(LayoutTest, TextsThatDoNotFitTheirLayoutFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "parsing time \"abc\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"abc\" as \"YYYY\""},
      {"2024-05-15T10:20:30ZZ", "parsing time \"2024-05-15T10:20:30ZZ\" as \"YYYY-MM-DDThh:mm:ss\": extra text: \"ZZ\""},
      {"2024-13", "parsing time \"2024-13\" as \"YYYY-MM\": month out of range"},
      {"2023-02-29", "parsing time \"2023-02-29\" as \"YYYY-MM-DD\": day out of range"},
      {"2024-05-15 24:00:00", "parsing time \"2024-05-15 24:00:00\" as \"YYYY-MM-DD hh:mm:ss\": hour out of range"},
      {"2024-05-15 1:20:30", "parsing time \"2024-05-15 1:20:30\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"1:20:30\" as \"hh\""},
      {"2024-05-15T10:20:30.12Z3", "parsing time \"2024-05-15T10:20:30.12Z3\" as \"YYYY-MM-DDThh:mm:ss.fffZ\": cannot parse \"12Z3\" as \"fff\""},
      {"2024-05-15  10:20:3", "parsing time \"2024-05-15  10:20:3\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \" 10:20:3\" as \"hh\""},
      {"", "parsing time \"\" as \"YYYY-MM-DD hh:mm:ss\": cannot parse \"\" as \"YYYY\""},
  };
  for (const auto& [text, want] : cases) {
    try {
      ConvertStringToTime(FormatTimeFormat(text), text, Location::Local());
      // Reached only when nothing was thrown; an exception of another type passes the catch below
      // and fails the test as well.
      ADD_FAILURE() << text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

}  // namespace
}  // namespace service::util::timex
