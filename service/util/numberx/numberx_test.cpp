/*
 * Checks the number conversions against tables of texts and against one value of each kind. Error
 * cases go through ErrorOf, which turns a thrown message into a string, so the exact wording is
 * compared and not just the fact of a throw. The JSON overloads and the templates for plain C++
 * values are tested side by side, since each has its own choice of what to accept.
 */
#include "service/util/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/json/value.h"

namespace service::util::numberx {
namespace {

using json::Value;

// The messages are spelled out again here, so a change of wording in the implementation makes
// these tests fail.
constexpr const char* kUnknownKind = "不能转浮点数,数据类型未知或错误";
constexpr const char* kEmpty = "该字段值为空";
constexpr const char* kNotNumber = "该字段不是数字";

// The text of the error f throws, or "<none>".
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<none>";
}

// Stands for the kinds that are neither number, text nor pointer.
struct Record {
  int a = 1;
};

TEST(FieldType, PrintsKnownKindsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"string", "string"}, {"boolean", "boolean"}, {"integer", "integer"}, {"float", "float"},
      {"Float", "UNKNOWN"}, {"int", "UNKNOWN"},     {"", "UNKNOWN"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(FieldType(text).String(), printed) << text;
  EXPECT_EQ(FieldType("Float").Text(), "Float");
  // Goes through to_json and the next line through from_json, so both directions are covered.
  EXPECT_EQ(Value(FieldType("float")), Value("float"));
  EXPECT_EQ(Value("integer").get<FieldType>(), FieldType("integer"));
}

// The hex cases can be worked by hand: 0x1p-2 is 1 / 4, and -0X1.8P1 is -(1.5 * 2). In
// 0x_1_2.3_4_5p+1_2 the exponent 12 moves the point three hex digits to the right, giving 0x12345
// = 74565. The exponent with many leading zeros is still 1, so the result is 10.
TEST(GetFloat, ParsesTextsAsGoFloats) {
  const std::pair<const char*, double> cases[] = {
      {"1e3", 1000},
      {"-1.5", -1.5},
      {"+2", 2},
      {".5", 0.5},
      {"1.", 1},
      {"1.e2", 100},
      {"007", 7},
      {"0.1", 0.1},
      {"1E-2", 0.01},
      {"0x1p-2", 0.25},
      {"-0X1.8P1", -3},
      {"0x.8p1", 1},
      {"0x_1_2.3_4_5p+1_2", 74565},
      {"1_000.5", 1000.5},
      {"1e00000000000000000001", 10},
      {"1e-400", 0},  // underflow is no error
      {"0x1p-2000", 0},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"inf", INFINITY},
      {"-Infinity", -INFINITY},
      {"+INF", INFINITY},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GetFloat(std::string(text)), want) << text;
  // NaN compares unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(GetFloat("NaN")));
  EXPECT_TRUE(std::isnan(GetFloat(Value("nan"))));
}

// The rows fail at different steps: "1e+" has no exponent digit, "0x1" lacks the required p, "1 "
// leaves a character over, and "1__0" is refused only by the underscore check. The last three are
// well formed but too large.
TEST(GetFloat, RejectsWhatGoRejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "invalid syntax"},  {"", "invalid syntax"},     {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},   {"1e", "invalid syntax"},   {"1e+", "invalid syntax"},
      {"0x1", "invalid syntax"},  {"0x", "invalid syntax"},   {"0xp1", "invalid syntax"},
      {"+nan", "invalid syntax"}, {"infin", "invalid syntax"}, {"1__0", "invalid syntax"},
      {"_1", "invalid syntax"},   {"1_", "invalid syntax"},   {"1_.5", "invalid syntax"},
      {"1.2.3", "invalid syntax"}, {"--1", "invalid syntax"}, {"1,5", "invalid syntax"},
      {"1e400", "value out of range"}, {"-1e400", "value out of range"},
      {"0x1p2000", "value out of range"},
  };
  for (const auto& [text, reason] : cases) {
    // Simple joining works because no text in the table holds a character that quoting would
    // escape; the check after the loop covers one that does.
    const std::string want = std::string("转换值 ") + text + " 到 float 错误,strconv.ParseFloat: parsing \"" + text +
                             "\": " + reason;
    EXPECT_EQ(ErrorOf([&] { GetFloat(std::string(text)); }), want) << text;
  }
  // the parser's quoting of the text, as the platform prints it
  EXPECT_EQ(ErrorOf([] { GetFloat("a\"b\n"); }),
            "转换值 a\"b\n 到 float 错误,strconv.ParseFloat: parsing \"a\\\"b\\n\": invalid syntax");
}

// A Value picks the JSON overload. Plain C++ arguments pick the template, because an exact match
// beats the implicit conversion to JSON.
TEST(GetFloat, ByKind) {
  const int64_t seven = 7;
  EXPECT_EQ(GetFloat(Value(int64_t{-3})), -3);
  // Both sides round to 2^64, as a double cannot hold this integer exactly.
  EXPECT_EQ(GetFloat(Value(uint64_t{18446744073709551615u})), 18446744073709551615.0);
  EXPECT_EQ(GetFloat(Value(2.5)), 2.5);
  EXPECT_EQ(GetFloat(Value(true)), 1);
  EXPECT_EQ(GetFloat(Value(false)), 0);
  EXPECT_EQ(GetFloat(Value("1e3")), 1000);
  EXPECT_EQ(GetFloat(int8_t{-8}), -8);
  EXPECT_EQ(GetFloat(uint16_t{65535}), 65535);
  EXPECT_EQ(GetFloat(0.5f), 0.5);
  EXPECT_EQ(GetFloat(true), 1);
  EXPECT_EQ(GetFloat(false), 0);
  EXPECT_EQ(GetFloat(std::string("4")), 4);
  EXPECT_EQ(GetFloat(std::string_view("5")), 5);
  EXPECT_EQ(GetFloat("6"), 6);
  // A char pointer takes another branch than the literal above, which is deduced as an array.
  const char* text = "8";
  EXPECT_EQ(GetFloat(text), 8);

  EXPECT_EQ(ErrorOf([] { GetFloat(Value()); }), kUnknownKind);
  EXPECT_EQ(ErrorOf([] { GetFloat(Value::array({1})); }), kUnknownKind);
  EXPECT_EQ(ErrorOf([] { GetFloat(Value::object()); }), kUnknownKind);
  // GetFloat does not follow a pointer to a number; GetFloatNumber does.
  EXPECT_EQ(ErrorOf([&] { GetFloat(&seven); }), kUnknownKind);
  EXPECT_EQ(ErrorOf([] { GetFloat(nullptr); }), kUnknownKind);
  // The null check must come before the string_view is built, which would read through the
  // pointer.
  EXPECT_EQ(ErrorOf([] { GetFloat(static_cast<const char*>(nullptr)); }), kUnknownKind);
  EXPECT_EQ(ErrorOf([] { GetFloat(std::vector<int>{1}); }), kUnknownKind);
  EXPECT_EQ(ErrorOf([] { GetFloat(Record{}); }), kUnknownKind);
}

TEST(GetFloatNumber, TakesSignedNumbersAndReferencesToThem) {
  const int64_t seven = 7;
  const float quarter = 0.25f;
  // A typed null pointer: its element type is a signed number, so it counts as empty and not as a
  // wrong kind.
  const int8_t* no_int = nullptr;
  const uint32_t unsigned_one = 1;
  EXPECT_EQ(GetFloatNumber(Value(int64_t{-4})), -4);
  EXPECT_EQ(GetFloatNumber(Value(1.5)), 1.5);
  EXPECT_EQ(GetFloatNumber(int16_t{-2}), -2);
  EXPECT_EQ(GetFloatNumber(int64_t{1} << 40), 1099511627776.0);
  // 0.75 and 0.25 are exact in binary, so widening from float to double changes nothing and
  // EXPECT_EQ can be used.
  EXPECT_EQ(GetFloatNumber(0.75f), 0.75);
  EXPECT_EQ(GetFloatNumber(&seven), 7);
  EXPECT_EQ(GetFloatNumber(&quarter), 0.25);

  EXPECT_EQ(ErrorOf([] { GetFloatNumber(Value()); }), kEmpty);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(nullptr); }), kEmpty);
  EXPECT_EQ(ErrorOf([&] { GetFloatNumber(no_int); }), kEmpty);

  EXPECT_EQ(ErrorOf([] { GetFloatNumber(Value(uint64_t{3})); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(Value("5")); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(Value(true)); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(Value::array()); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(uint64_t{3}); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(true); }), kNotNumber);
  // Plain char is excluded by name in kIsSignedNumber, so the result does not depend on whether
  // the platform's char is signed.
  EXPECT_EQ(ErrorOf([] { GetFloatNumber('1'); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(std::string("5")); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber("5"); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(static_cast<const char*>("5")); }), kNotNumber);
  // The pointer is valid, but its element type is unsigned, so it is refused at compile-time
  // selection without being read.
  EXPECT_EQ(ErrorOf([&] { GetFloatNumber(&unsigned_one); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(std::vector<int>{1}); }), kNotNumber);
  EXPECT_EQ(ErrorOf([] { GetFloatNumber(Record{}); }), kNotNumber);
}

// The rows mark the edges of a match. "-.5" gives "5" because neither the minus nor the point has
// what it needs to start one, "0." drops the point, and "now-30m" keeps the minus although it
// reads like a separator.
TEST(GetNumberExp, FindsTheLeftmostNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc-12.5xyz", "-12.5"},
      {"1.a", "1"},
      {"no digits", ""},
      {"", ""},
      {"last 3 days", "3"},
      {"x-y-7", "-7"},
      {"--3", "-3"},
      {"12.34.56", "12.34"},
      {"a1.5b2", "1.5"},
      {"-.5", "5"},
      {"0.", "0"},
      {"now-30m", "-30"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GetNumberExp(text), want) << text;
}

}  // namespace
}  // namespace service::util::numberx
