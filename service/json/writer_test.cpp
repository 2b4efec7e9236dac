/*
 * Pins the exact bytes the JSON writer puts out: string escapes, number forms, base64, compact and
 * indented layout, and time values. Most tests walk a table of input and wanted text, so a new
 * case is one more row. The size functions are held against the length of what is really written
 * or decoded, which keeps them in step with the code they predict. The last test changes the time
 * zone of the whole process and puts the default back at its end.
 */
#include "service/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "service/json/base64.h"
#include "service/json/decoder.h"
#include "service/json/json.h"
#include "service/json/reencoded.h"
#include "service/json/time_value.h"
#include "service/json/value.h"

namespace service::json {
namespace {

// Appends to an empty string, so the result's size is the quoted form alone, both quotes included,
// and can be compared with QuotedSize.
std::string Quoted(std::string_view s, bool html = true) {
  std::string out;
  AppendQuoted(out, s, html);
  return out;
}

TEST(AppendQuoted, EscapesLikeThePlatform) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f\0z", 6), R"("\u0001\u001f\u0008\u000c\u0000z")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"é中😀", "\"é中😀\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << c.in;
    // The size must be exact, not a bound: "plain text" is 10 bytes and 12 with its quotes.
    EXPECT_EQ(QuotedSize(c.in), c.want.size()) << c.in;
    // The table holds only the HTML-escaped form, so with escaping off the writer's own output
    // gives the wanted size.
    EXPECT_EQ(QuotedSize(c.in, false), Quoted(c.in, false).size()) << c.in;
  }
}

TEST(AppendQuoted, HtmlEscapingCanBeOff) {
  // Only <, > and & depend on the flag; U+2028 is escaped either way.
  EXPECT_EQ(Quoted("<a>&\xe2\x80\xa8", false), "\"<a>&\\u2028\"");
}

TEST(AppendFloat, ShortestFormGoStyle) {
  struct Case {
    double v;
    int bits;
    std::string want;
  };
  // Plain digits run from 1e-6 up to just below 1e21; outside that range the exponent form is
  // used, with a sign for positive exponents and no zero padding. With 32 bits the digits need
  // only identify the float: 0.1f gives 0.1, but 0.10000000149011612 as a double. 123456789.0f is
  // stored as 123456792, whose shortest digits 12345679 are padded to 123456790.
  const Case cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {-0.5, 64, "-0.5"},
      {0.1, 64, "0.1"},
      {123456789.125, 64, "123456789.125"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {-1e21, 64, "-1e+21"},
      {1e100, 64, "1e+100"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {1.5e-7, 64, "1.5e-7"},
      {1e-10, 64, "1e-10"},
      {5e-324, 64, "5e-324"},
      {std::numeric_limits<double>::max(), 64, "1.7976931348623157e+308"},
      {9007199254740993.0, 64, "9007199254740992"},
      // Large integers: the shortest digits padded with zeros, not the exact
      // binary value (123456788999999995904).
      {1.23456789e20, 64, "123456789000000000000"},
      {0.1f, 64, "0.10000000149011612"},
      {0.1f, 32, "0.1"},
      {1e21f, 32, "1e+21"},
      {1e-7f, 32, "1e-7"},
      {16777216.0f, 32, "16777216"},
      {123456789.0f, 32, "123456790"},
      {1e20f, 32, "100000000000000000000"},
      {std::numeric_limits<float>::max(), 32, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v, c.bits);
    EXPECT_EQ(out, c.want) << c.v << " bits " << c.bits;
  }
}

TEST(AppendFloat, RefusesNaNAndInfinities) {
  const std::pair<double, std::string> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    try {
      AppendFloat(out, v);
      // Reached only when nothing was thrown; without it a writer that accepts the value would
      // pass the test.
      ADD_FAILURE() << "no error for " << want;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  // The lengths cover each remainder of three: one byte left over takes two padding signs, two
  // take one, none takes none. The last row needs a '/', which tells the standard alphabet from
  // the URL one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\x01", "/wE="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    const auto bytes = Base64Decode(encoded);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain);
  }
  // Line breaks inside the text are skipped, as in base64 wrapped into lines.
  const auto wrapped = Base64Decode("Zm9v\r\nYmFy");
  EXPECT_EQ(std::string(wrapped.begin(), wrapped.end()), "foobar");
}

TEST(Base64, NamesTheFirstBadByte) {
  // The offset depends on the kind of error: a stray character is named where it stands (4), an
  // unpadded short group at its start (0), missing padding at the end of the text (3), and padding
  // that comes too early at its first sign (1). Anything after complete padding is an error too,
  // even a valid group.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, want] : cases) {
    try {
      Base64Decode(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), want) << text;
    }
  }
}

TEST(AppendCompact, DropsSpaceAndEscapesHtmlInStrings) {
  std::string out;
  // Numbers and key order are kept as written: 2.50 keeps its zero and b stays before a. Only
  // space outside strings goes.
  AppendCompact(out, " { \"b\" : [1, 2.50 ],\n \"a\":\"<x> & \\\"y\\\" \xe2\x80\xa8\" } ");
  EXPECT_EQ(out, R"({"b":[1,2.50],"a":"\u003cx\u003e \u0026 \"y\" \u2028"})");
  std::string bad;
  EXPECT_THROW(AppendCompact(bad, "{\"a\":}"), SyntaxError);
}

TEST(ReencodedBound, HoldsWhatAnyEscapingOrNumberFormMakesOfTheText) {
  // Each text decoded into a dynamic value and written again; `exact`: the
  // bound is that size (what grows is only escaping).
  struct Case {
    std::string text;
    bool exact;
  };
  const std::string lt(1000, '<');
  // Covers both ways a text can grow. A '<' becomes six bytes, so the second row goes from 1008 to
  // 6008; 1e20 is four bytes but takes 21 as plain digits.
  const Case cases[] = {
      {R"({"a":"plain","b":[1,2.5,true,null]})", true},
      {"{\"a\":\"" + lt + "\"}", true},
      {"[\"\xe2\x80\xa8\xe2\x80\xa9\",\"&>\"]", true},
      {"[\"a\xff\xfe\xed\xa0\x80" "b\"]", false},  // invalid bytes (decoded as U+FFFD), an encoded surrogate
      {R"({"<k>":"x"})", true},
      {R"(["\u003c\u2028\"\\ \u00e9\ud83d\ude00"])", false},  // escapes never grow
      {R"({ "a" : [ 1e20, 1E5, -2e-7, 1.0 ] , "e":"e" })", false},
      {R"(["\"e\"", 1e300])", false},
  };
  for (const Case& c : cases) {
    Value v;
    Unmarshal(c.text, v);
    const std::size_t written = Marshal(v).size();
    if (c.exact) {
      EXPECT_EQ(ReencodedBound(c.text), written) << c.text;
    } else {
      EXPECT_GE(ReencodedBound(c.text), written) << c.text << " as " << Marshal(v);
    }
  }
  // With HTML escaping off each '<' counts as one byte, which leaves the 1000 characters and two
  // quotes.
  EXPECT_EQ(ReencodedBound("\"" + lt + "\"", false), lt.size() + 2);
}

// Each string decoded: its bytes within the bound less its quotes, exactly
// where nothing shrinks (no escapes), whatever the eight-byte steps skip.
TEST(DecodedBound, HoldsTheTextOfAStringDecodedWithItsInvalidBytesReplaced) {
  struct Case {
    std::string text;
    bool exact;
  };
  const std::string run(1000, 'x');
  // In the second row the decoded text is 1 + 3 + 3 + 1 = 8 bytes, so the bound is 10 although the
  // text itself has only 6. The long runs put invalid bytes far from the start, where a scan by
  // blocks could miss them.
  const Case cases[] = {
      {"\"plain\"", true},
      {"\"a\xff\xfe!\"", true},                            // each invalid byte read as U+FFFD, three bytes
      {"\"" + run + "\xff" + run + "\xc0\xaf\"", true},    // in long ASCII runs; an overlong form
      {"\"\xed\xa0\x80\xf4\x90\x80\x80\"", true},          // an encoded surrogate, above U+10FFFF
      {"\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"", true},  // valid sequences as they are
      {"\"\xe2\x82\"", true},                              // a truncated sequence
      {R"("\u003c\ud83d\ude00\ud800\n")", false},          // escapes only shrink
  };
  for (const Case& c : cases) {
    std::string decoded;
    Unmarshal(c.text, decoded);
    if (c.exact) {
      // The bound counts the two quotes, which the decoded string no longer has.
      EXPECT_EQ(DecodedBound(c.text), decoded.size() + 2) << c.text;
    } else {
      EXPECT_GE(DecodedBound(c.text), decoded.size() + 2) << c.text;
    }
  }
}

TEST(AppendIndent, LaysOutLevelsAndKeepsEmptyContainers) {
  std::string out;
  // The prefix starts every line but the first, which continues whatever the caller has already
  // written, and the indent follows once per level. The comma and brace inside "x,{" must not
  // break a line.
  AppendIndent(out, R"({"a":[1,"x,{"],"b":{},"c":[],"d":{"e":null}})", ">", "  ");
  EXPECT_EQ(out,
            "{\n"
            ">  \"a\": [\n"
            ">    1,\n"
            ">    \"x,{\"\n"
            ">  ],\n"
            ">  \"b\": {},\n"
            ">  \"c\": [],\n"
            ">  \"d\": {\n"
            ">    \"e\": null\n"
            ">  }\n"
            ">}");
}

TEST(WriterTest, TimeValuesAreWrittenAsLocalRFC3339AndStayApartFromBytes) {
  // POSIX zone strings count hours west of Greenwich, so CST-8 is eight hours ahead of UTC and is
  // named CST. tzset makes the C library take up the changed variable.
  setenv("TZ", "CST-8", 1);
  tzset();
  const TimePoint midnight{std::chrono::seconds(1715702400)};  // 2024-05-15 00:00:00 +08:00
  // The 120 microseconds come out as .00012, without trailing zeros, and a whole second has no
  // fraction. The keys are given as t, u, b but written as b, t, u.
  const Value v = {{"t", TimeValue(midnight)}, {"u", TimeValue(midnight + std::chrono::microseconds(120))},
                   {"b", Value::binary({1, 2})}};
  std::string out;
  AppendValue(out, v);
  EXPECT_EQ(out, R"({"b":"AQI=","t":"2024-05-15T00:00:00+08:00","u":"2024-05-15T00:00:00.00012+08:00"})");
  EXPECT_TRUE(IsTimeValue(v["t"]));
  EXPECT_FALSE(IsTimeValue(v["b"]));
  EXPECT_EQ(GetTimeValue(v["u"]), midnight + std::chrono::microseconds(120));
  EXPECT_EQ(TimeString(midnight), "2024-05-15 00:00:00 +0800 CST");
  // At offset zero the zone is written as Z, and the same instant falls eight hours earlier, on
  // the day before.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(TimeRFC3339(midnight), "2024-05-14T16:00:00Z");
  // TZ belongs to the process, so leaving it set would change the local times of tests that run
  // later.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace service::json
