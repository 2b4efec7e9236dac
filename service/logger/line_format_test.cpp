/*
 * Pins the exact text of log lines, first piece by piece and then as whole lines. The table tests
 * pass single strings and numbers to the quoting, escaping and float helpers. The fixture tests
 * call AppendLine and compare its output, which depends on the local time zone. The fixture
 * therefore sets TZ before each test and restores it afterwards.
 */
#include "service/logger/line_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

namespace service::logger::detail {
namespace {

// Text that needs no quotes comes back untouched, so one table covers both the decision and the
// quoting.
std::string Quoted(std::string_view s) {
  std::string out;
  if (!NeedsQuoting(s)) return std::string(s);
  AppendQuoted(out, s);
  return out;
}

TEST(LineFormatTest, TextValuesAreQuotedOnlyWhenNeeded) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {"\x01", R"("\x01")"},
      {"<a>&b", "<a>&b"},
      {"收到订阅消息:%+v", "收到订阅消息:%+v"},
      {"中 文", R"("中 文")"},
      {"a\u3000b", R"("a\u3000b")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

// The invalid byte 0xff becomes the escape for U+FFFD, and U+2028 is escaped although it is valid
// text. `<`, `>` and `&` stay as they are.
TEST(LineFormatTest, JsonStringsAreEscaped) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"<a>&b", R"("<a>&b")"},
      {"中文", R"("中文")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"sep\u2028", R"("sep\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The text form turns to an exponent between 123456 and 1e6, and again below 0.0001. JSON keeps
// plain digits for 1e20 and 0.00001 but not for 1e21 or 1e-7, and does not pad the exponent: 1e-7
// against 1e-07. NaN is bare here; in a whole JSON line it is expected in quotes, as
// JsonFieldValuesKeepTheirKind shows.
TEST(LineFormatTest, FloatsAreShortest) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    std::string text;
    std::string json;
  } cases[] = {
      {0, "0", "0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1234567, "1.234567e+06", "1234567"},
      {1e6, "1e+06", "1000000"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {123456789.125, "1.23456789125e+08", "123456789.125"},
      {std::nan(""), "NaN", "NaN"},
      {-inf, "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    std::string text, json;
    AppendFloat(text, c.in);
    AppendJsonFloat(json, c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(json, c.json) << c.in;
  }
}

// TZ belongs to the whole process, so a zone left behind would change the results of later tests.
class LineLayoutTest : public testing::Test {
 protected:
  // A fixed zone east of UTC, so the offset is visible.
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz, had_tz_ = true;
    // POSIX counts the offset westwards, so -8 means eight hours ahead of UTC, printed as +08:00.
    setenv("TZ", "XST-8", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect its
    // conversions.
    tzset();
  }
  void TearDown() override {
    // An unset TZ is removed again rather than set to empty, which is a different setting.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static Field F(std::string key, FieldValue v) { return Field{std::move(key), std::move(v)}; }
  static FieldValue Text(std::string s) { return ToFieldValue(s); }

  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(LineLayoutTest, EachFormLaysOutTimeLevelMessageThenFields) {
  // 2024-03-05 01:02:03.045 UTC
  const auto t = std::chrono::system_clock::from_time_t(1709600523) + std::chrono::milliseconds(45);
  // `own` stands for the fields bound to a logger and `line` for those of a single call; the
  // expected output lists `own` first.
  const std::vector<Field> own = {F("a", ToFieldValue(1)), F("b", Text("x y"))};
  const std::vector<Field> line = {F("ok", ToFieldValue(true)), F("f", ToFieldValue(1.5)),
                                   F("u", ToFieldValue(std::uint64_t{7}))};

  std::string plain, text, json;
  AppendLine(plain, Form::Plain, t, Level::Warn, "hello world", own, &line);
  AppendLine(text, Form::Text, t, Level::Warn, "hello world", own, &line);
  AppendLine(json, Form::Json, t, Level::Warn, "hello \"world\"", own, &line);

  // 01:02:03 UTC plus eight hours gives 09:02:03. The plain form drops the milliseconds and offset
  // and leaves the message unquoted, though the field value with a blank is quoted.
  EXPECT_EQ(plain, "2024/03/05 09:02:03 WARN hello world a=1 b=\"x y\" ok=true f=1.5 u=7\n");
  EXPECT_EQ(text,
            "time=2024-03-05T09:02:03.045+08:00 level=WARN msg=\"hello world\" a=1 b=\"x y\" ok=true f=1.5 "
            "u=7\n");
  // Numbers and booleans must stay unquoted in JSON.
  EXPECT_EQ(json,
            R"({"time":"2024-03-05T09:02:03.045+08:00","level":"WARN","msg":"hello \"world\"","a":1,)"
            R"("b":"x y","ok":true,"f":1.5,"u":7})"
            "\n");
}

TEST_F(LineLayoutTest, LevelNamesAndUtcOffset) {
  // Replaces the zone set by SetUp; TearDown still restores the saved one. A zero offset is
  // expected as `Z`, not +00:00.
  setenv("TZ", "UTC0", 1);
  tzset();
  const auto t = std::chrono::system_clock::from_time_t(0);
  const std::pair<Level, std::string> levels[] = {
      {Level::Debug, "DEBUG"}, {Level::Info, "INFO"}, {Level::Warn, "WARN"}, {Level::Error, "ERROR"}};
  for (const auto& [level, name] : levels) {
    std::string out;
    AppendLine(out, Form::Text, t, level, "m", {}, nullptr);
    EXPECT_EQ(out, "time=1970-01-01T00:00:00.000Z level=" + name + " msg=m\n");
  }
}

TEST_F(LineLayoutTest, JsonFieldValuesKeepTheirKind) {
  const auto t = std::chrono::system_clock::from_time_t(0);
  const std::vector<Field> fields = {F("data", JsonFieldValue(nlohmann::json{{"k", 1}, {"s", "v"}})),
                                     F("nan", ToFieldValue(std::nan(""))),
                                     F("n", ToFieldValue(-3))};
  std::string json, text;
  AppendLine(json, Form::Json, t, Level::Info, "m", fields, nullptr);
  AppendLine(text, Form::Text, t, Level::Info, "m", fields, nullptr);
  // Searches for a part of the line, so the time in front does not matter. The JSON value stays a
  // nested object here, while the text form below holds it as one quoted string.
  EXPECT_NE(json.find(R"("msg":"m","data":{"k":1,"s":"v"},"nan":"NaN","n":-3})"), std::string::npos) << json;
  EXPECT_NE(text.find(R"(msg=m data="{\"k\":1,\"s\":\"v\"}" nan=NaN n=-3)"), std::string::npos) << text;
}

}  // namespace
}  // namespace service::logger::detail
