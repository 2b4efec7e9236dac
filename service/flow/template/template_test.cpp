/*
 * Checks the template conversion against a small set of expression kinds made for tests. The
 * fixture registers those kinds, keeps one expression context and passes the same variables to
 * each conversion. The cases cover mark replacement, results that are not text, keys that collide,
 * error messages with their causes, and the depth limit.
 */
#include "service/flow/template/template.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "service/errors/errors.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expr/test_kinds.h"
#include "service/json/depth.h"
#include "service/json/nested_testing.h"

namespace service::flow::template_ {
namespace {

using json::Value;

class ConvertVariableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registry outlives this suite, so the kinds are added only when nothing has registered
    // any yet.
    if (expr::Visitors().empty()) {
      for (const expr::VisitorPtr& v : expr::testing::Kinds()) expr::Register(v);
    }
  }
  void SetUp() override { expr::StoreContext(context::Background(), ctx_); }
  Value convert(const Value& config) { return ConvertVariable(ctx_, kVariables, config); }

  // Marks and templates are planted inside the variables themselves, to tell results that are
  // converted further from those that are not; "bad" is the variable whose evaluation fails with
  // "boom".
  static constexpr const char* kVariables =
      R"({"n":7,"t":true,"m":{"@#$k":"{{n}}"},"l":["@#$x"],"s":"a@#$b","bad":{"fail":"boom"}})";
  expr::Context ctx_;
};

TEST(ReplaceDollarMark, FromTheLeftWithoutOverlap) {
  EXPECT_EQ(ReplaceDollarMark(""), "");
  EXPECT_EQ(ReplaceDollarMark("a@#$b"), "a$b");
  // The mark is found at 2, giving "@#", "$" and the rest "$". The output again contains a mark,
  // which shows that replaced text is not searched a second time.
  EXPECT_EQ(ReplaceDollarMark("@#@#$$"), "@#$$");
  EXPECT_EQ(ReplaceDollarMark("@#$@#$"), "$$");
  // An incomplete mark is ordinary text.
  EXPECT_EQ(ReplaceDollarMark("@#"), "@#");
}

TEST_F(ConvertVariableTest, TextsAndKeys) {
  const Value config = Value::parse(R"({
    "plain": "abc", "mark": "a@#$b", "empty": "",
    "filter": {"@#$gte": "{{n}}", "deep": [{"@#$in": ["x@#$", 1, null, false]}]},
    "whole": "{{m}}", "list": "{{l}}", "num": "{{n}}", "flag": "{{t}}", "none": "{{missing}}",
    "mixed": "v={{s}} @#$"
  })");
  const Value before = config;
  const Value got = convert(config);
  EXPECT_EQ(got["plain"], "abc");
  EXPECT_EQ(got["mark"], "a$b");
  EXPECT_EQ(got["empty"], "");
  EXPECT_EQ(got["filter"], Value::parse(R"({"$gte": 7.0, "deep": [{"$in": ["x$", 1, null, false]}]})"));
  // A value that is no text is not walked: its marks and templates stay.
  EXPECT_EQ(got["whole"], Value::parse(R"({"@#$k":"{{n}}"})"));
  EXPECT_EQ(got["list"], Value::parse(R"(["@#$x"])"));
  EXPECT_EQ(got["num"], 7.0);
  EXPECT_EQ(got["flag"], true);
  // An unknown variable gives null under its key; contains tells that apart from a key that was
  // dropped.
  EXPECT_TRUE(got.contains("none"));
  EXPECT_TRUE(got["none"].is_null());
  // The text from the variables gets its mark replaced too.
  EXPECT_EQ(got["mixed"], "v=a$b $");
  EXPECT_EQ(config, before);
  // The conversion wrote into this very context, and the variables are still there after it
  // returned.
  EXPECT_EQ(ctx_.Variables, kVariables);
}

TEST_F(ConvertVariableTest, OtherKindsComeBackUnchanged) {
  for (const char* text : {"5", "true", "null", "[]", "{}", "[{\"a\":\"@#$\"}, 2]"}) {
    const Value v = Value::parse(text);
    const Value got = convert(v);
    // The only input here that holds a text, so the only one that comes back different.
    if (v.is_array() && !v.empty()) {
      EXPECT_EQ(got, Value::parse(R"([{"a":"$"}, 2])"));
    } else {
      EXPECT_EQ(got, v) << text;
      // Numbers of different kinds can compare equal, as 5 and 5.0 do, so the type is compared as
      // well.
      EXPECT_EQ(got.type(), v.type()) << text;
    }
  }
}

TEST_F(ConvertVariableTest, KeysThatBecomeEqualLeaveOneEntry) {
  const Value got = convert(Value::parse(R"({"k@#$": 1, "k$": 2})"));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("k$"));
}

TEST_F(ConvertVariableTest, FailuresNameTheFailingText) {
  struct Case {
    Value config;
    std::string message;
    std::string cause;
  };
  // In the first case "{{" would fail to parse, yet the message names the text before it: the walk
  // stops at the first failure. In the second the failing text lies two containers deep, and
  // neither adds to the message.
  const std::vector<Case> cases = {
      {Value::parse(R"(["ok", "x{{bad}}", "{{"])"), "处理模版[x{{bad}}]变量错误,boom", "boom"},
      {Value::parse(R"({"a": {"b": ["a {{ b"]}})"),
       "解析模版[a {{ b]错误,syntax: not found the suffix '}}' of previous node variable expression in ' b'",
       "syntax: not found the suffix '}}' of previous node variable expression in ' b'"},
  };
  for (const Case& c : cases) {
    try {
      convert(c.config);
      ADD_FAILURE() << "converted " << c.config.dump();
    } catch (const errors::WrapError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // An assertion rather than an expectation, as the next line dereferences the cause.
      ASSERT_NE(e.Cause(), nullptr);
      EXPECT_EQ(std::string(e.Cause()->what()), c.cause);
    }
  }
}

TEST_F(ConvertVariableTest, ContextWithoutExpressionContextIsRefused) {
  EXPECT_THROW(ConvertVariable(context::Background(), "{}", Value("x")), std::logic_error);
}

TEST_F(ConvertVariableTest, DeepSettingsHoldToTheDepthLimit) {
  const Value deepest = json::testing::Nested(json::kMaxDepth);
  EXPECT_TRUE(convert(deepest) == deepest);
  // The limit's error arrives under its own type, because levels are entered outside the try
  // blocks that wrap template errors.
  EXPECT_THROW(convert(json::testing::Nested(json::kMaxWalkDepth + 1)), json::DepthError);
}

}  // namespace
}  // namespace service::flow::template_
