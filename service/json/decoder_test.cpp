/*
 * Checks the JSON decoder from both ends: which texts it refuses and with what exact message, and
 * what accepted texts turn into. Syntax and depth cases only construct a Decoder, since parsing
 * happens there, while string and number cases go through Unmarshal into a typed or dynamic
 * target. The walking test reads nodes directly, so its text must stay alive as long as the
 * Decoder.
 */
#include "service/json/decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "service/json/depth.h"
#include "service/json/json.h"
#include "service/json/value.h"

namespace service::json {
namespace {

// Catches SyntaxError alone, so an exception of another type leaves the helper instead of being
// compared as a message.
std::string SyntaxErrorOf(std::string_view text) {
  try {
    Decoder d(text);
  } catch (const SyntaxError& e) {
    return e.what();
  }
  return "no error";
}

// Input that stops early is told apart from a wrong byte: "tru" is an unexpected end, "trux" names
// the 'x'. In "01" the number is complete after the 0, so the 1 is reported as following the
// top-level value.
TEST(Decoder, SyntaxErrorsNameTheCharacterAndWhatWasExpected) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SyntaxErrorOf(text), want) << text;
}

TEST(Decoder, NestingIsBounded) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(SyntaxErrorOf(deepest), "no error");
  // The brackets are never closed, so the limit has to trip while opening number kMaxDepth + 1; a
  // check made after parsing would report an unexpected end instead.
  EXPECT_EQ(SyntaxErrorOf(std::string(kMaxDepth + 1, '[')), "exceeded max depth");
}

// A surrogate pair joins into one code point (d83d, de00 give U+1F600), while a lone half becomes
// U+FFFD, the bytes EF BF BD, and the escape after it is kept. A cut-off UTF-8 sequence yields one
// U+FFFD per byte, hence two for e4 b8. The split literal before "A" keeps the hex escape from
// taking A as another digit.
TEST(Decoder, StringsDecodeEscapesAndRepairBadText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\u00e9\n\/\"\\\b\f\r\t")", "é\n/\"\\\b\f\r\t"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\udc00\ud800x")", "\xEF\xBF\xBD\xEF\xBF\xBD" "x"},
      {"\"\xe4\xb8\xad\"", "中"},
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
      {"\"\xe4\xb8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [text, want] : cases) {
    std::string got;
    Unmarshal(text, got);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(Decoder, WalksMembersInTextOrderAndKeepsRawText) {
  const std::string text = R"( {"z": 1, "a" : [true, null, "s"], "Key": {"n" : -2.5e3}} )";
  Decoder d(text);
  std::vector<std::string> keys;
  std::vector<std::string> raws;
  d.ForEachMember(d.Root(), [&](std::string_view key, NodeId v) {
    // Copied because the key view is valid only during the call.
    keys.emplace_back(key);
    raws.emplace_back(d.Raw(v));
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "Key"}));
  EXPECT_EQ(raws, (std::vector<std::string>{"1", R"([true, null, "s"])", R"({"n" : -2.5e3})"}));
  EXPECT_EQ(d.FindMember(d.Root(), "key", false), kNoNode);
  const NodeId found = d.FindMember(d.Root(), "key", true);
  ASSERT_NE(found, kNoNode);
  EXPECT_EQ(d.Raw(found), R"({"n" : -2.5e3})");
}

TEST(Decoder, ValuesGetDoublesAndOverflowIsAnError) {
  Value v;
  Unmarshal(R"({"i":1,"n":-3,"u":18446744073709551615,"f":0.5,"tiny":1e-400,"l":[2]})", v);
  for (const auto& key : {"i", "n", "u", "f", "tiny"}) EXPECT_TRUE(v[key].is_number_float()) << key;
  EXPECT_TRUE(v["l"][0].is_number_float());
  // 2^64 - 1 has no exact double; both sides round to 2^64.
  EXPECT_EQ(v["u"].get<double>(), 18446744073709551615.0);
  // Underflow is accepted as zero, unlike the overflow below.
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  try {
    Unmarshal("[1e400]", v);
    ADD_FAILURE() << "no error";
  } catch (const UnmarshalTypeError& e) {
    EXPECT_STREQ(e.what(), "json: cannot unmarshal number 1e400 into value of type float64");
  }
}

}  // namespace
}  // namespace service::json
