/*
 * Tests the lenient decoding of a map into a record, where texts, numbers and booleans are
 * converted to the type of the member, and the text form of durations that it relies on. One
 * record type with a member per kind of target serves the conversion tests: first inputs that
 * convert, then inputs that must be refused with an error naming the key. The duration test checks
 * printing and parsing against each other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/json/duration.h"
#include "service/json/json.h"
#include "service/json/value.h"

namespace service::json {
namespace {

// The keys are capitalized while the first input spells them "text" and "INT", so the tests also
// need keys to match regardless of case.
struct Weak {
  std::string Text;
  std::int64_t Int = 0;
  std::uint32_t Uint = 0;
  double Float = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::vector<std::int64_t> Numbers;
  Duration Wait;
  std::optional<bool> Maybe;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Weak, Text, "Text"), JSON_FIELD(Weak, Int, "Int"), JSON_FIELD(Weak, Uint, "Uint"),
                           JSON_FIELD(Weak, Float, "Float"), JSON_FIELD(Weak, Flag, "Flag"),
                           JSON_FIELD(Weak, List, "List"), JSON_FIELD(Weak, Numbers, "Numbers"),
                           JSON_FIELD(Weak, Wait, "Wait"), JSON_FIELD(Weak, Maybe, "Maybe"));
  }
};

TEST(WeakMapToStruct, ConvertsTextsNumbersAndBooleans) {
  Weak w;
  WeakMapToStruct(w, Value::parse(R"({"text":8080,"INT":"-42","uint":"7","float":"1.5","flag":"true",
                                       "list":"a,b,,c","numbers":"1,2","wait":"1m30s","maybe":"0"})"));
  EXPECT_EQ(w.Text, "8080");
  EXPECT_EQ(w.Int, -42);
  EXPECT_EQ(w.Uint, 7u);
  EXPECT_EQ(w.Float, 1.5);
  EXPECT_TRUE(w.Flag);
  EXPECT_EQ(w.List, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(w.Numbers, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(w.Wait, std::chrono::seconds(90));
  EXPECT_EQ(w.Maybe, false);

  // The edge cases, decoded into the same record: an empty text gives an empty list, not a list of
  // one empty text, and 0 for a number. A wait without a unit counts nanoseconds, though
  // ParseDuration refuses "5" below.
  WeakMapToStruct(w, Value::parse(R"({"text":true,"int":true,"flag":0,"list":"","wait":"250","Float":""})"));
  EXPECT_EQ(w.Text, "1");
  EXPECT_EQ(w.Int, 1);
  EXPECT_FALSE(w.Flag);
  EXPECT_TRUE(w.List.empty());
  EXPECT_EQ(w.Wait.count(), 250);
  EXPECT_EQ(w.Float, 0);
}

TEST(WeakMapToStruct, UnconvertibleValuesNameTheKey) {
  const struct {
    const char* input;
    const char* key;
  } cases[] = {{R"({"Int":"ten"})", "'Int'"},   {R"({"Uint":"-1"})", "'Uint'"}, {R"({"Flag":"yes"})", "'Flag'"},
               {R"({"Wait":"5 parsecs"})", "'Wait'"}, {R"({"Text":{"a":1}})", "'Text'"},
               {R"({"Numbers":"1,x"})", "'Numbers' expected type '[]int64', got unconvertible type 'string', value: '1,x'"}};
  for (const auto& c : cases) {
    Weak w;
    try {
      WeakMapToStruct(w, Value::parse(c.input));
      // Reached only when the input was accepted; an exception of another type passes the handler
      // and fails the test as well.
      ADD_FAILURE() << c.input;
    } catch (const UnmarshalTypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // The strict map decoder keeps refusing texts for numbers.
  Weak w;
  EXPECT_THROW(MapToStruct(w, Value::parse(R"({"Int":"1"})")), UnmarshalTypeError);
}

TEST(Duration, PrintsAndParsesLikeThePlatform) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {{0, "0s"},        {1, "1ns"},          {1500, "1.5µs"},         {2500000, "2.5ms"},
               {1500000000, "1.5s"}, {90000000000, "1m30s"}, {3600000000000, "1h0m0s"}, {-30000000000, "-30s"}};
  // Each row is checked both ways, so a text must be the exact output and also parse back to the
  // same count.
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.ns).String(), c.text);
    EXPECT_EQ(ParseDuration(c.text).count(), c.ns) << c.text;
  }
  EXPECT_EQ(ParseDuration("2h45m").count(), 9900000000000);
  EXPECT_EQ(ParseDuration("300ms").count(), 300000000);
  EXPECT_EQ(ParseDuration("1.5h").count(), 5400000000000);
  EXPECT_THROW(ParseDuration("5"), std::runtime_error);
  EXPECT_THROW(ParseDuration("5d"), std::runtime_error);
  EXPECT_THROW(ParseDuration(""), std::runtime_error);
  // JSON carries a duration as its count of nanoseconds, not as its text.
  EXPECT_EQ(Marshal(Duration(std::chrono::seconds(2))), "2000000000");
}

}  // namespace
}  // namespace service::json
