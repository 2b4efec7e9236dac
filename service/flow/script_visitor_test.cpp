#include "service/flow/script_visitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/errors/response_error.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/test_kinds.h"
#include "service/flow/expression_kinds.h"
#include "service/flow/vorlet/child_test.h"
#include "service/flow/vorlet/vorlet.h"

namespace service::flow {
namespace {

using json::Value;

// The system kinds and the path stand-in of the parser's tests, with the real
// script kind last.
std::vector<expr::VisitorPtr> Kinds() {
  std::vector<expr::VisitorPtr> kinds = expr::testing::Kinds();
  kinds.back() = NewScriptVisitor();
  return kinds;
}

// Variables: {{n}} a number, {{s}} a text, {{bad}} fails with "boom".
class ScriptExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorlet::Configure(vorlet::Options{});
    expr::StoreContext(context::Background(), ctx_);
    ctx_.Variables = R"({"n":7,"s":"ab","bad":{"fail":"boom"}})";
  }

  Value Eval(const std::string& text) { return expr::Parse(text, Kinds())->Call(ctx_); }
  std::string Failure(const std::string& text) {
    try {
      Eval(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  expr::Context ctx_;
};

TEST_F(ScriptExprTest, ScriptsWithoutNestedExpressions) {
  const std::pair<const char*, Value> cases[] = {
      {"{#1 + 2#}", 3},
      {"{#1 / 4#}", 0.25},
      {"{#2 > 1#}", true},
      {"{#'a' + 'b'#}", "ab"},
      {"{#[1, {a: 2}]#}", Value::parse(R"([1, {"a": 2}])")},
      // Names the map lacks are the runtime's globals.
      {"{#lodash.sum([1, 2])#}", 3},
      // An empty script, and a line break before the expression, return nothing.
      {"{##}", nullptr},
      {"{#\n 1 + 2#}", nullptr},
  };
  for (const auto& [text, want] : cases) {
    const Value got = Eval(text);
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.type(), want.type()) << text;
  }
}

TEST_F(ScriptExprTest, ChildrenCoverTheScriptInTextOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> children;
  };
  const Case cases[] = {
      {"{##}", {""}},
      {"{#a#}", {"a"}},
      {"{#a{{n}}b{{s}}c#}", {"a", "{{n}}", "b", "{{s}}", "c"}},
      {"{#{{n}}{{s}}#}", {"{{n}}", "{{s}}"}},
      {"{# {#1#}{{n}}#}", {" ", "{#1#}", "{{n}}"}},
  };
  for (const Case& c : cases) {
    const expr::ExprPtr parsed = expr::Parse(std::string("x") + c.text, Kinds());
    ASSERT_EQ(parsed->Children().size(), 2u) << c.text;
    const expr::ExprPtr& script = parsed->Children()[1];
    EXPECT_EQ(script->Content(), c.text);
    EXPECT_EQ(script->Start(), 1);
    EXPECT_EQ(script->Variable(), "");
    std::vector<std::string> got;
    std::int64_t at = 3;
    for (const expr::ExprPtr& child : script->Children()) {
      got.push_back(child->Content());
      EXPECT_EQ(child->Start(), at) << c.text << " at " << child->Content();
      at = child->End();
    }
    EXPECT_EQ(got, c.children);
    EXPECT_EQ(at, script->End() - 2) << c.text;
  }
}

TEST_F(ScriptExprTest, NestedValuesArriveUnderTheirChildsIndex) {
  // The script reads its own argument names ("$" shown as ":" so that no name
  // stands in the result).
  const std::string keys = "Object.keys(param).sort().join().split('$').join(':')";
  EXPECT_EQ(Eval("{#[{{n}}, {{s}}, " + keys + "]#}"), Value::parse(R"([7, "ab", "v__variable:1,v__variable:3"])"));
  EXPECT_EQ(Eval("{#{{n}} && {{s}} && " + keys + "#}"), "v__variable:0,v__variable:2");
  // A number stays a number, a text a text.
  EXPECT_EQ(Eval("{#{{n}} + 1#}"), 8);
  EXPECT_EQ(Eval("{#{{s}} + 1#}"), "ab1");
  EXPECT_EQ(Eval("{#{{missing}} === null#}"), true);
  // A nested script runs first, on its own text.
  vorlet::Configure(vorlet::Options{});
  EXPECT_EQ(Eval("{#{#{{n}} * 2#} + 1#}"), 15);
  EXPECT_EQ(vorlet::CachedRuntimes(), 2u);
}

TEST_F(ScriptExprTest, OneTemplateIsOneScriptWhateverItsValues) {
  const expr::ExprPtr parsed = expr::Parse("{#{{n}} * 2#}", Kinds());
  EXPECT_EQ(parsed->Call(ctx_), 14);
  ctx_.Variables = R"({"n":1.5})";
  EXPECT_EQ(parsed->Call(ctx_), 3.0);
  EXPECT_EQ(expr::Parse("{#{{n}} * 2#}", Kinds())->Call(ctx_), 3.0);
  EXPECT_EQ(vorlet::CachedRuntimes(), 1u);
  // The runtime keeps its globals between evaluations.
  const std::string counter = "{#(typeof calls === 'number' ? ++calls : (calls = 1))#}";
  EXPECT_EQ(Eval(counter), 1);
  EXPECT_EQ(Eval(counter), 2);
}

// The four kinds of the program together: a script reads a variable path and
// the system time nested in it.
TEST_F(ScriptExprTest, TheProgramsKindsNestInAScript) {
  auto root = expr::Parse("{#{{s}} + {{#$time .date}}.length#}", ExpressionKinds());
  EXPECT_EQ(root->Call(ctx_), "ab10");
}

TEST_F(ScriptExprTest, AScriptEndsByTheDeadlineOfItsContext) {
  vorlet::Options options;
  options.HandlerTimeout = std::chrono::seconds(5);
  vorlet::Configure(options);
  auto [soon, cancel] = context::Background().WithTimeout(std::chrono::milliseconds(200));
  expr::StoreContext(soon, ctx_);
  EXPECT_EQ(Failure("{#(() => { while (true) {} })()#}").find("context deadline exceeded"), 0u)
      << "the script ran past its context's deadline";
  cancel();
}

// A regular expression of 300 000 alternatives made in a template's script
// at a limit of 32 MiB: its compilation takes far more than the limit where
// the engine cannot fail an allocation. The script may fail; the process
// lives and serves the next script. In a child process, so that a crash
// fails the test.
TEST_F(ScriptExprTest, ALargeRegularExpressionNeverEndsTheProcess) {
  constexpr const char* kChild = "FLOW_SCRIPT_LARGE_REGEXP";
  if (std::getenv(kChild) == nullptr) {
    EXPECT_EQ(vorlet::RunInChild({std::string(kChild) + "=1"}), "");
    return;
  }
  vorlet::Options options;
  options.HeapLimit = 32u << 20;
  vorlet::Configure(options);
  Value words = Value::array();
  for (int i = 0; i < 300000; ++i) words.push_back("w" + std::to_string(i));
  ctx_.Variables = Value{{"k", words}, {"t", "zz"}}.dump();
  try {
    EXPECT_EQ(Eval("{# new RegExp({{k}}.join('|')).test({{t}}) #}"), false);
  } catch (const errors::ResponseError& e) {
    EXPECT_EQ(e.Code, 100040005) << e.what();
  }
  EXPECT_EQ(Eval("{#1 + 2#}"), 3);
}

TEST_F(ScriptExprTest, Failures) {
  // A name inside a string literal of the script, also deeper down.
  EXPECT_EQ(Failure("x{#'{{n}}'#}"), "脚本 {#'{{n}}'#} 模版表达式错误");
  EXPECT_EQ(Failure("{#['a', '<{{s}}>']#}"), "脚本 {#['a', '<{{s}}>']#} 模版表达式错误");
  // A failing nested expression: its error, and no script run, not even a
  // nested one behind it.
  vorlet::Configure(vorlet::Options{});
  EXPECT_EQ(Failure("{#1 + {{bad}}#}"), "boom");
  EXPECT_EQ(Failure("{#{{bad}} + {#1#}#}"), "boom");
  EXPECT_EQ(vorlet::CachedRuntimes(), 0u);
  // What cannot stand behind return fails when the script is compiled.
  try {
    Eval("{#var a = 1#}");
    ADD_FAILURE() << "a declaration ran";
  } catch (const errors::ResponseError& e) {
    EXPECT_EQ(e.Code, 100040003);
    EXPECT_EQ(e.StatusCode, 400);
  }
  // A failing script: the runtime's error.
  try {
    Eval("{#nothing.here#}");
    ADD_FAILURE() << "an undefined name was read";
  } catch (const errors::ResponseError& e) {
    EXPECT_EQ(e.Code, 100040005);
  }
  // Parse errors.
  EXPECT_EQ(Failure("a {#1 + 2"), "syntax: not found the suffix '#}' of script expression in '1 + 2'");
  EXPECT_EQ(Failure("{# {#} #}"), "parse expr '{#}' failed, syntax: '{#}' is not enclosed in {# and #}");
}

}  // namespace
}  // namespace service::flow
