#include "service/flow/expr/expr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/test_kinds.h"

namespace service::flow::expr {
namespace {

struct Part {
  std::string content;
  std::int64_t start;
  bool literal;
};

// Flattens the top-level parts only; expressions nested inside a part stay hidden in its content.
// A part is literal when its dynamic type is ConstExpr, whatever its text looks like.
std::vector<Part> partsOf(const ExprPtr& e) {
  std::vector<Part> out;
  for (const ExprPtr& p : e->Children()) {
    out.push_back({p->Content(), p->Start(), dynamic_cast<const ConstExpr*>(p.get()) != nullptr});
  }
  return out;
}

// Returns the message of a failed parse, or "(parsed)" on success, so an unexpected success shows
// up as a plain mismatch. The text is not evaluated, so only parse errors can appear.
std::string failure(std::string_view text, const std::vector<VisitorPtr>& kinds = testing::Kinds()) {
  try {
    Parse(text, kinds);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(parsed)";
}

class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreContext(context::Background(), ctx_);
    // PathExpr reads this document at Call time, so a test may replace it after SetUp. "bad" makes
    // evaluation throw "boom", and "m" lists b before a to show that printing sorts the keys.
    ctx_.Variables = R"({"a":5,"b":"x","f":1000000,"m":{"b":1,"a":2},"bad":{"fail":"boom"},"l":[1,"t",null]})";
  }
  json::Value eval(std::string_view text) { return Parse(text, testing::Kinds())->Call(ctx_); }
  Context ctx_;
};

TEST(Parse, PartsOfTexts) {
  struct Case {
    std::string text;
    std::vector<Part> parts;
  };
  // Offsets count from the start of the whole text: in "x{{a}}y{{b}}z" the first expression covers
  // bytes 1 to 6, so "y" starts at 6, the second expression at 7 and "z" at 12.
  const std::vector<Case> cases = {
      {"", {}},
      {"}}", {{"}}", 0, true}}},
      {"a }} b", {{"a }} b", 0, true}}},
      {"{{a}}", {{"{{a}}", 0, false}}},
      {" {{a}}", {{" ", 0, true}, {"{{a}}", 1, false}}},
      {"{{a}}{{b}}", {{"{{a}}", 0, false}, {"{{b}}", 5, false}}},
      {"{{a}}}", {{"{{a}}", 0, false}, {"}", 5, true}}},
      {"x{{a}}y{{b}}z", {{"x", 0, true}, {"{{a}}", 1, false}, {"y", 6, true}, {"{{b}}", 7, false}, {"z", 12, true}}},
      {"{# f({{x}}) #}", {{"{# f({{x}}) #}", 0, false}}},
      {"{# {# x #} #} t", {{"{# {# x #} #}", 0, false}, {" t", 13, true}}},
      // Bytes, not characters: two 3-byte characters before the expression.
      {"中文{{a}}", {{"中文", 0, true}, {"{{a}}", 6, false}}},
      // The script marker inside the system time marker is never seen.
      {"{{#$time.date}}", {{"{{#$time.date}}", 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExprPtr e = Parse(c.text, testing::Kinds());
    EXPECT_EQ(e->Start(), 0);
    EXPECT_EQ(e->End(), static_cast<std::int64_t>(c.text.size()));
    EXPECT_EQ(e->Content(), c.text);
    EXPECT_EQ(e->Variable(), "");
    const std::vector<Part> got = partsOf(e);
    // Must be an ASSERT: with fewer parts than expected, the loop below would index past the end
    // of one of the vectors.
    ASSERT_EQ(got.size(), c.parts.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].content, c.parts[i].content) << i;
      EXPECT_EQ(got[i].start, c.parts[i].start) << i;
      EXPECT_EQ(got[i].literal, c.parts[i].literal) << i;
    }
  }
}

TEST(Parse, Failures) {
  // The quoted remainder shows where the end search began. In "a {{ b" the marker ends at offset
  // 4, so the message quotes ' b'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A start without an end fails the whole text; it is never literal.
      {"a {{ b", "syntax: not found the suffix '}}' of previous node variable expression in ' b'"},
      {"{{a.b", "syntax: not found the suffix '}}' of previous node variable expression in 'a.b'"},
      // The inner {{b}} closes first and becomes the outer one's child.
      {"{{a{{b}}}}",
       "parse expr '{{a{{b}}}}' failed, syntax: previous node variable expression at position 0 '{{a{{b}}}}' cannot "
       "contains sub-expressions"},
      // The script closes at the final #}; the path's end is then sought after it.
      {"{{a {# b }} #}", "syntax: not found the suffix '}}' of previous node variable expression in ''"},
      // As the first start, the end of {#} is sought after its two-byte marker.
      {"{#}", "syntax: not found the suffix '#}' of script expression in '}'"},
      // As a later start its end search begins at its own marker: too short for both.
      {"{# {#} #}", "parse expr '{#}' failed, syntax: '{#}' is not enclosed in {# and #}"},
      {"a{{x}}{#}", "parse expr '{#}' failed, syntax: '{#}' is not enclosed in {# and #}"},
      {"{{#$systemVariable.a{{b}}}}",
       "parse expr '{{#$systemVariable.a{{b}}}}' failed, syntax: system variable expression at position 0 "
       "'{{#$systemVariable.a{{b}}}}' cannot contains sub-expressions"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(failure(text), message) << text;
}

TEST(Parse, KindErrorIsTheCauseOfTheParseError) {
  try {
    Parse("{{a{{b}}}}", testing::Kinds());
    FAIL() << "parsed";
  } catch (const errors::WrapError& e) {
    ASSERT_NE(e.Cause(), nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix check: the cause
    // carries the kind's own message without the "parse expr" wrapping.
    EXPECT_EQ(std::string(e.Cause()->what()).rfind("syntax: previous node variable expression", 0), 0u);
  }
}

TEST(Parse, LongerStartMarkerWinsAtTheSameStart) {
  // Registration order does not decide: the path kind is asked first here.
  std::vector<VisitorPtr> kinds = testing::Kinds();
  // The path kind now comes before both system kinds. Its "{{" also matches at offset 0, but
  // "{{#$time" is longer and has to win.
  std::reverse(kinds.begin(), kinds.end());
  Context ctx;
  StoreContext(context::Background(), ctx);
  ctx.Variables = "{}";
  // The dot survives because the time marker ends before it; the system variable marker includes
  // its dot, so the next result is just "x".
  EXPECT_EQ(Parse("{{#$time.date}}", kinds)->Call(ctx), "time:.date");
  EXPECT_EQ(Parse("{{#$systemVariable.x}}", kinds)->Call(ctx), "sysvar:x");
  EXPECT_EQ(Parse("{{#$systemVariable.x}}", testing::Kinds())->Call(ctx), "sysvar:x");
}

TEST(Parse, TwoKindsWithTheSameMarkerConflict) {
  std::vector<VisitorPtr> kinds = testing::Kinds();
  kinds.push_back(std::make_shared<testing::NamedKind>("<<", ">>", "one"));
  kinds.push_back(std::make_shared<testing::NamedKind>("<<", ">>", "two"));
  EXPECT_EQ(failure("x<<a>>", kinds), "conflict: more than one expr have same prefix at position 1 '<<'");
  // Found at the first scan, before any expression.
  EXPECT_EQ(failure("{{a}} x<<", kinds), "conflict: more than one expr have same prefix at position 7 '<<'");
  // Also when a third kind with a longer marker would win there.
  kinds.push_back(std::make_shared<testing::NamedKind>("<<<", ">>", "three"));
  EXPECT_EQ(failure("<<<a>>", kinds), "conflict: more than one expr have same prefix at position 0 '<<'");
}

TEST(Parse, ChildrenStandLastOneFirst) {
  ExprPtr e = Parse("{# {{a}} + {{b}} #}", testing::Kinds());
  ASSERT_EQ(e->Children().size(), 1u);
  const std::vector<ExprPtr>& children = e->Children()[0]->Children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->Content(), "{{b}}");
  EXPECT_EQ(children[0]->Start(), 11);
  EXPECT_EQ(children[1]->Content(), "{{a}}");
  EXPECT_EQ(children[1]->Start(), 3);
}

// A kind that reports whatever positions it is told to.
class BrokenKind final : public Visitor {
 public:
  BrokenKind(StartMatch start, std::int64_t end) : start_(start), end_(end) {}
  std::int64_t FindEnd(std::string_view) const override { return end_; }
  // Ignores the text apart from emptiness: empty input reports no start, anything else gets the
  // same fixed positions.
  StartMatch FindStart(std::string_view text) const override { return text.empty() ? StartMatch{} : start_; }
  ExprPtr Visit(const Node& node) const override { return newConstExpr(node.content, node.start); }

 private:
  StartMatch start_;
  std::int64_t end_;
};

TEST(Parse, PositionsOutsideTheTextAreErrorsNotReads) {
  // Against the three bytes of "abc", in turn: a start before the text, a marker of no length, a
  // marker end past the text, an expression end past the text, and a negative end.
  const std::vector<std::pair<StartMatch, std::int64_t>> cases = {
      {{-1, 1, true}, 1}, {{0, 0, true}, 1}, {{0, 99, true}, 1}, {{0, 1, true}, 99}, {{0, 1, true}, -5},
  };
  for (const auto& [start, end] : cases) {
    std::vector<VisitorPtr> kinds{std::make_shared<BrokenKind>(start, end)};
    EXPECT_THROW(Parse("abc", kinds), std::runtime_error) << start.startIndex << " " << start.nextIndex << " " << end;
  }
}

TEST_F(Evaluation, OnePartKeepsItsKind) {
  EXPECT_EQ(eval(""), "");
  EXPECT_EQ(eval("a }} b"), "a }} b");
  EXPECT_EQ(eval("{{a}}"), 5.0);
  // The document says 5, yet the lone part must come back as a float, not as an integer or a text.
  EXPECT_TRUE(eval("{{a}}").is_number_float());
  EXPECT_EQ(eval("{{m}}"), json::Value::parse(R"({"a":2,"b":1})"));
  EXPECT_TRUE(eval("{{missing}}").is_null());
}

TEST_F(Evaluation, SeveralPartsJoinTheirPrints) {
  // The leading blank is a second part, which is enough to turn the number into text.
  EXPECT_EQ(eval(" {{a}}"), " 5");
  EXPECT_EQ(eval("{{missing}}|{{f}}|{{m}}|{{l}}|{{b}}"), "<nil>|1e+06|map[a:2 b:1]|[1 t <nil>]|x");
  // The script sees its child's printed value: " f(" comes from its content, then 5, then ") ",
  // and the literal "x" goes in front.
  EXPECT_EQ(eval("x{# f({{a}}) #}"), "xscript( f(5) )");
  // The values straddle the switch to exponent form: 123456 and 0.0001 print plainly, 1234567 and
  // 0.00001 do not.
  ctx_.Variables = R"({"a":0.0001,"b":2.5,"c":123456,"d":1234567,"e":0.00001,"t":true,"n":-0.5})";
  EXPECT_EQ(eval("{{a}} {{b}} {{c}} {{d}} {{e}} {{t}} {{n}}"), "0.0001 2.5 123456 1.234567e+06 1e-05 true -0.5");
}

TEST_F(Evaluation, OneFailingPartFailsTheWhole) {
  EXPECT_THROW(
      {
        try {
          eval("a{{b}}{{bad}}{{a}}");
        } catch (const std::runtime_error& e) {
          // Checks the message, then rethrows so that the outer EXPECT_THROW can still check the
          // type.
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Context, StoredRecordIsFoundThroughDerivedContexts) {
  Context ctx;
  const context::Key other{"other"};
  StoreContext(context::Background().WithValue(other, 1), ctx);
  // Comparing addresses proves that the record itself is returned, not a copy, so it must outlive
  // the contexts derived from it.
  EXPECT_EQ(&GetContext(ctx), &ctx);
  EXPECT_EQ(&GetContext(ctx.WithValue(other, 2)), &ctx);
  ASSERT_NE(ctx.Get<int>(other), nullptr);
  // Still 1: the WithValue call above made a new context and left the record's own chain alone.
  EXPECT_EQ(*ctx.Get<int>(other), 1);
  EXPECT_THROW(GetContext(context::Background()), std::logic_error);
}

TEST(Registry, RegisteredKindsAreUsedByDefault) {
  // Fails if anything in the process registered a kind earlier.
  ASSERT_TRUE(Visitors().empty());
  for (const VisitorPtr& v : testing::Kinds()) Register(v);
  EXPECT_EQ(Visitors().size(), 4u);
  EXPECT_EQ(Parse("a{{b}}")->Children().size(), 2u);
}

}  // namespace
}  // namespace service::flow::expr
