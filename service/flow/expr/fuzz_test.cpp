// Bounded fuzzing of the parser: random template texts, built mostly from
// marker fragments, must either parse into parts that tile the text or fail
// with an exception; never crash, read out of range or hang. Bounded by a
// case count and a time budget.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expr/test_kinds.h"

namespace service::flow::expr {
namespace {

void checkTiles(const ExprPtr& e, const std::string& text) {
  std::int64_t at = 0;
  std::string joined;
  for (const ExprPtr& p : e->Children()) {
    ASSERT_EQ(p->Start(), at) << text;
    ASSERT_GT(p->End(), p->Start()) << text;
    joined += p->Content();
    at = p->End();
  }
  ASSERT_EQ(at, static_cast<std::int64_t>(text.size())) << text;
  ASSERT_EQ(joined, text);
}

TEST(ParseFuzz, RandomTemplatesParseOrFailCleanly) {
  const std::vector<std::string> pieces = {"{{", "}}", "{#", "#}", "{", "}", "#", "$", "{{#$time", "{{#$systemVariable.",
                                           "a", "b", " ", "中", "@#$", "\xff", "{#}", "}}}", std::string(1, '\0')};
  const std::vector<VisitorPtr> kinds = testing::Kinds();
  Context ctx;
  StoreContext(context::Background(), ctx);
  ctx.Variables = R"({"a":1,"b":"x"})";
  std::mt19937_64 rng(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int parsed = 0, failed = 0, cases = 0;
  for (; cases < 200000 && std::chrono::steady_clock::now() < deadline; ++cases) {
    std::string text;
    const std::size_t n = rng() % 24;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 8 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    ExprPtr e;
    try {
      e = Parse(text, kinds);
    } catch (const std::exception&) {
      ++failed;
      continue;
    }
    ++parsed;
    checkTiles(e, text);
    if (::testing::Test::HasFatalFailure()) return;
    try {
      (void)e->Call(ctx);
    } catch (const std::exception&) {
    }
  }
  // Both roads are exercised.
  EXPECT_GT(parsed, cases / 20);
  EXPECT_GT(failed, cases / 20);
}

TEST(ParseFuzz, LongTextsStayBounded) {
  // Many expressions one after another, and a deep nesting.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{{a}} {# {{b}} #} ";
  ExprPtr e = Parse(text, testing::Kinds());
  checkTiles(e, text);
  EXPECT_EQ(e->Children().size(), 80000u);  // with the blanks between
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += "{# {{a}} ";
  for (int i = 0; i < 1000; ++i) nested += "#}";
  e = Parse(nested, testing::Kinds());
  checkTiles(e, nested);
  ASSERT_EQ(e->Children().size(), 1u);
}

}  // namespace
}  // namespace service::flow::expr
