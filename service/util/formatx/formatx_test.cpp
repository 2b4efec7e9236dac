/*
 * Checks the scalar conversion through both of its entrances, JSON values and plain C++ types, and
 * then the list conversion built on it.
 */
#include "service/util/formatx/formatx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "service/json/value.h"

namespace service::util::formatx {
namespace {

using json::Value;

// Stands for a type the template has no branch for, which must give the empty text.
struct Record {
  int a = 1;
};

TEST(InterfaceTypeToString, FloatsAreShortestPlainDecimals) {
  // 5e-324 written out has 323 zeros between the point and the 5. The string is a named variable
  // because the table keeps only a pointer into it.
  const std::string kSmallest = "0." + std::string(323, '0') + "5";
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1.2345678901234567e30, "1234567890123456700000000000000"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {100, "100"},
      {0, "0"},
      {5e-324, kSmallest.c_str()},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) {
    // The same number goes through the template and then through the JSON overload, which must
    // agree.
    EXPECT_EQ(InterfaceTypeToString(v), want);
    EXPECT_EQ(InterfaceTypeToString(Value(v)), want);
  }
  // a float is widened first: its exact double digits, not 0.1
  EXPECT_EQ(InterfaceTypeToString(0.1f), "0.10000000149011612");
  // 2.5 is exact in binary, so widening it adds no digits.
  EXPECT_EQ(InterfaceTypeToString(2.5f), "2.5");
}

TEST(InterfaceTypeToString, ByKind) {
  const int64_t seven = 7;
  const char* text = "t";
  EXPECT_EQ(InterfaceTypeToString(Value()), "");
  EXPECT_EQ(InterfaceTypeToString(Value(int64_t{-12})), "-12");
  // The largest uint64_t would not survive a path through int64_t.
  EXPECT_EQ(InterfaceTypeToString(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(InterfaceTypeToString(Value(false)), "false");
  EXPECT_EQ(InterfaceTypeToString(Value(true)), "true");
  EXPECT_EQ(InterfaceTypeToString(Value("x y")), "x y");
  EXPECT_EQ(InterfaceTypeToString(Value::array({1})), "");
  EXPECT_EQ(InterfaceTypeToString(Value::object()), "");

  // One-byte integers must print as numbers, not as characters.
  EXPECT_EQ(InterfaceTypeToString(int8_t{-128}), "-128");
  EXPECT_EQ(InterfaceTypeToString(uint8_t{255}), "255");
  EXPECT_EQ(InterfaceTypeToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(InterfaceTypeToString(std::size_t{42}), "42");
  EXPECT_EQ(InterfaceTypeToString(false), "false");
  EXPECT_EQ(InterfaceTypeToString(std::string("s")), "s");
  EXPECT_EQ(InterfaceTypeToString(std::string_view("v")), "v");
  // A literal is deduced as a char array and the next case as a pointer, so the two take different
  // branches.
  EXPECT_EQ(InterfaceTypeToString("lit"), "lit");
  EXPECT_EQ(InterfaceTypeToString(text), "t");
  // A pointer is not followed: the 7 behind it must not show up.
  EXPECT_EQ(InterfaceTypeToString(&seven), "");
  EXPECT_EQ(InterfaceTypeToString(nullptr), "");
  EXPECT_EQ(InterfaceTypeToString(std::vector<int>{1}), "");
  EXPECT_EQ(InterfaceTypeToString(std::map<std::string, int>{{"a", 1}}), "");
  EXPECT_EQ(InterfaceTypeToString(Record{}), "");
}

// Of eight elements five remain: null, the object and the empty list have no text and drop out,
// while "" is itself a text and stays.
TEST(InterfaceListToStringList, DropsEmptyTextsOfNonTexts) {
  const std::vector<Value> list = {"a", "", int64_t{3}, nullptr, Value::object({{"k", 1}}), 1.5, true,
                                   Value::array()};
  const std::vector<std::string> want = {"a", "", "3", "1.5", "true"};
  EXPECT_EQ(InterfaceListToStringList(list), want);
  // Wrapping the list in a Value takes the overload that first checks for an array.
  EXPECT_EQ(InterfaceListToStringList(Value(list)), want);
  EXPECT_EQ(InterfaceListToStringList(std::vector<Value>{}), std::vector<std::string>{});
  EXPECT_EQ(InterfaceListToStringList(Value::array({nullptr, Value::object()})), std::vector<std::string>{});
  EXPECT_EQ(InterfaceListToStringList(Value("not a list")), std::vector<std::string>{});
}

}  // namespace
}  // namespace service::util::formatx
