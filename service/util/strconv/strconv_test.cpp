/*
 * Checks the text conversions against literal expected values, one test for each group of
 * functions: decoding and counting runes, appending runes, floats, quoting and integer parsing.
 * The tests are mostly tables walked by a loop that streams the input into the failure message, so
 * a broken row can be found by its value. They share no state, and rows may be added or reordered
 * freely. Expected bytes are written as hex escapes where an editor could change or hide them.
 */
#include "service/util/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace service::util::strconv {
namespace {

// A result of kRuneError alone does not show a failure, since U+FFFD can also be read from three
// valid bytes. The size tells them apart: 3 for the real character, 1 for a bad byte.
TEST(StrconvTest, DecodeRuneAcceptsOnlyWellFormedSequences) {
  const struct {
    std::string in;
    char32_t rune;
    std::size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", kRuneError, 3},      // U+FFFD itself is valid
      {"\xC0\xAF", kRuneError, 1},          // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE4\xB8", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},              // lone continuation byte
  };
  for (const auto& c : cases) {
    const DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
    if (static_cast<unsigned char>(c.in[0]) >= 0x80) {
      // The "x" in front moves the sequence to index 1, so an implementation that ignored its
      // index would fail here. The two functions report failure differently: a decoded kRuneError
      // of size 1 must match a length of 0.
      EXPECT_EQ(Utf8SequenceLength("x" + c.in, 1), r.rune == kRuneError && r.size == 1 ? 0 : r.size) << c.in;
    }
  }
  EXPECT_EQ(Utf8SequenceLength("x", 1), 0u);
  // The five are "a", the three-byte character, 0xFF, and then 0xF0 and 0x9F one by one, because a
  // truncated sequence counts by bytes.
  EXPECT_EQ(RuneCount("a\xE4\xB8\xAD\xFF\xF0\x9F"), 5u);
}

// The rows sit on the limits: 0x7FF is the last two-byte rune, 0xFFFF the last of three bytes and
// 0x10FFFF the last of all, with 0x110000 just past it.
TEST(StrconvTest, AppendRuneReplacesInvalidRunes) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x41, "A"}, {0x7FF, "\xDF\xBF"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [r, want] : cases) {
    std::string out;
    AppendRune(out, r);
    EXPECT_EQ(out, want) << static_cast<unsigned>(r);
  }
}

// Rounding works on the exact binary value: 1.005 is stored slightly below that decimal and gives
// 1.00, while 2.5 is an exact tie and goes to the even 2. The two rows for 0.1 as a float show why
// the bit size matters: 32 gives "0.1", 64 exposes the digits of the widened value.
TEST(StrconvTest, AppendFloatMatchesGo) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  } cases[] = {
      {1e23, 'f', -1, 64, "100000000000000000000000"},
      {0.000012, 'f', -1, 64, "0.000012"},
      {1e21, 'g', -1, 64, "1e+21"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.000012, 'g', -1, 64, "1.2e-05"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e-7, 'e', -1, 64, "1e-07"},
      {1e100, 'e', -1, 64, "1e+100"},
      {3.14159, 'e', 3, 64, "3.142e+00"},
      {0.1, 'e', 40, 64, "1.0000000000000000555111512312578270211816e-01"},
      {100, 'G', 2, 64, "1E+02"},
      {2.5, 'f', 0, 64, "2"},
      {1.005, 'f', 2, 64, "1.00"},
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<float>(0.1), 'g', -1, 64, "0.10000000149011612"},
      {1, 'x', -1, 64, "0x1p+00"},
      {1, 'b', -1, 64, "4503599627370496p-52"},
      {std::nan(""), 'g', -1, 64, "NaN"},
      {inf, 'f', 2, 64, "+Inf"},
      {-inf, 'e', -1, 32, "-Inf"},
  };
  for (const auto& c : cases) {
    // Starting from ">" proves that the text is appended and what was there is kept.
    std::string out = ">";
    AppendFloat(out, c.v, c.fmt, c.prec, c.bits);
    EXPECT_EQ(out, std::string(">") + c.want) << c.v << ' ' << c.fmt << ' ' << c.prec << ' ' << c.bits;
  }
}

TEST(StrconvTest, QuotingMatchesGo) {
  const struct {
    std::string in;
    std::string quote;
    std::string ascii;
  } cases[] = {
      {"a\"b\\c\n\x01\x7F", R"("a\"b\\c\n\x01\x7f")", R"("a\"b\\c\n\x01\x7f")"},
      {"\xE4\xB8\xAD\u00A0\u200B\xFF", "\"\xE4\xB8\xAD\\u00a0\\u200b\\xff\"", R"("\u4e2d\u00a0\u200b\xff")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
  };
  for (const auto& c : cases) {
    std::string quote, ascii;
    AppendQuote(quote, c.in);
    AppendQuote(ascii, c.in, true);
    EXPECT_EQ(quote, c.quote);
    EXPECT_EQ(ascii, c.ascii);
  }

  // Only the enclosing quote is escaped, so a double quote stays bare between single quotes. A
  // surrogate becomes U+FFFD, whereas the private-use 0xE000 is valid but not printable and gets
  // an escape.
  const std::pair<char32_t, std::string> runes[] = {
      {'\'', R"('\'')"}, {'"', R"('"')"}, {'\a', R"('\a')"}, {0xD800, "'\xEF\xBF\xBD'"}, {0xE000, R"('\ue000')"},
  };
  for (const auto& [r, want] : runes) {
    std::string out;
    AppendQuoteRune(out, r);
    EXPECT_EQ(out, want) << static_cast<unsigned>(r);
  }

  EXPECT_TRUE(CanBackquote("a\tb \xE4\xB8\xAD"));
  for (const char* s : {"a\nb", "`", "\xFF", "\xEF\xBB\xBF", "\x7F"}) EXPECT_FALSE(CanBackquote(s)) << s;
}

TEST(StrconvTest, ParseIntMatchesGo) {
  EXPECT_EQ(ParseInt("42", 10, 64), 42);
  EXPECT_EQ(ParseInt("+7", 10, 64), 7);
  EXPECT_EQ(ParseInt("-9223372036854775808", 10, 64), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseInt("9223372036854775807", 10, 64), std::numeric_limits<std::int64_t>::max());
  // 0x80 is 128, which fits eight signed bits only with the minus sign.
  EXPECT_EQ(ParseInt("-80", 16, 8), -128);
  const std::pair<const char*, const char*> failures[] = {
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      // Syntax is checked before the signed range, overflow of 64 bits at once.
      {"9223372036854775808x", "strconv.ParseInt: parsing \"9223372036854775808x\": invalid syntax"},
      {"99999999999999999999x", "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
  };
  for (const auto& [text, want] : failures) {
    try {
      ParseInt(text, 10, 64);
      // Reached only when ParseInt returns, so a missing exception fails the test too.
      ADD_FAILURE() << text;
    } catch (const NumError& e) {
      EXPECT_STREQ(e.what(), want);
    }
  }
}

}  // namespace
}  // namespace service::util::strconv
