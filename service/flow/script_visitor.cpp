/*
 * Turns a script expression into JavaScript and runs it. Build cuts the text between the markers
 * into literal and nested children in text order. On evaluation, ScriptExpr joins the literals
 * with one variable name per nested child, collects the nested values in an object, and passes
 * both to the script runtime. The finished expression is immutable, so its evaluation state lives
 * in locals of Call.
 */
#include "service/flow/script_visitor.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/flow/vorlet/vorlet.h"
#include "service/fmtx/fmtx.h"

namespace service::flow {

namespace {

// Serves twice: with a child's index it forms an argument name, and Call searches the result text
// for it. The dollar sign is legal in JavaScript identifiers.
constexpr std::string_view kVariablePrefix = "v__variable$";

class ScriptExpr final : public expr::Expr {
 public:
  ScriptExpr(std::int64_t start, std::int64_t end, std::string content, std::vector<expr::ExprPtr> children)
      : start_(start), end_(end), content_(std::move(content)), children_(std::move(children)) {}

  json::Value Call(const context::Context& ctx) const override {
    json::Value variables = json::Value::object();
    const std::string body = generateScript(ctx, variables);
    // The with block lets the body use the members of param as bare names. For "{#{{n}} + 1#}" the
    // body is "v__variable$0 + 1". The body starts on the line of return, since JavaScript ends a
    // return statement at a line break.
    const std::string script = fmtx::Sprintf("function handler(param){with(param) {return %s }}", body);
    vorlet::ScriptValue result =
        vorlet::Run(script, {std::move(variables)}, ctx.Deadline().value_or(vorlet::kNoDeadline));
    // A nested expression inside a string literal leaves its name in the result.
    if (result.Text.find(kVariablePrefix) != std::string::npos) {
      throw std::runtime_error(fmtx::Sprintf("脚本 %s 模版表达式错误", content_));
    }
    // The move is spelled out because a member of a local is not moved implicitly on return.
    return std::move(result.Value);
  }
  const std::vector<expr::ExprPtr>& Children() const override { return children_; }
  const std::string& Content() const override { return content_; }
  std::int64_t End() const override { return end_; }
  std::int64_t Start() const override { return start_; }
  std::string Variable() const override { return {}; }

 private:
  // The body depends on the text alone; the values go into `variables`. The
  // first failing child ends the walk with its error.
  std::string generateScript(const context::Context& ctx, json::Value& variables) const {
    std::string body;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      const expr::Expr& child = *children_[i];
      // Literal parts are script source and are copied as they stand; any other child is evaluated
      // and only its name enters the body.
      if (dynamic_cast<const expr::ConstExpr*>(&child) != nullptr) {
        body += child.Content();
        continue;
      }
      std::string name = std::string(kVariablePrefix) + std::to_string(i);
      json::Value value = child.Call(ctx);
      // The name must be appended before the next statement, which moves it into the map as the
      // key.
      body += name;
      variables[std::move(name)] = std::move(value);
    }
    return body;
  }

  std::int64_t start_;
  std::int64_t end_;
  std::string content_;
  std::vector<expr::ExprPtr> children_;
};

}  // namespace

ScriptVisitor::ScriptVisitor() : MarkerVisitor("{#", "#}", "script") {}

expr::ExprPtr ScriptVisitor::Build(const expr::Node& node, std::string_view inner) const {
  // Positions count from the start of the whole template, while inner begins just after the start
  // marker; subtracting first converts one to the other.
  const std::int64_t first = node.start + static_cast<std::int64_t>(StartMarker().size());
  const std::int64_t last = first + static_cast<std::int64_t>(inner.size());
  std::vector<expr::ExprPtr> nested = node.children;
  std::sort(nested.begin(), nested.end(),
            [](const expr::ExprPtr& a, const expr::ExprPtr& b) { return a->Start() < b->Start(); });

  std::vector<expr::ExprPtr> children;
  std::int64_t cursor = first;
  // Adds the text between cursor and to as a literal, or nothing when the gap is empty. For
  // "{#a{{n}}b#}" at position 0, first is 2 and last is 9: "a" covers 2 to 3, the nested
  // expression 3 to 8, and "b" 8 to 9.
  auto literal_up_to = [&](std::int64_t to) {
    if (to > cursor) {
      children.push_back(expr::newConstExpr(
          std::string(inner.substr(static_cast<std::size_t>(cursor - first), static_cast<std::size_t>(to - cursor))),
          cursor));
    }
  };
  for (const expr::ExprPtr& sub : nested) {
    // After sorting, a start before cursor means an overlap with the previous child or a place
    // before the script text; an end past last would run into the end marker.
    if (sub->Start() < cursor || sub->End() > last) {
      throw std::runtime_error(fmtx::Sprintf("syntax: expression at %d-%d is not inside script expression '%s'",
                                             sub->Start(), sub->End(), node.content));
    }
    literal_up_to(sub->Start());
    children.push_back(sub);
    cursor = sub->End();
  }
  literal_up_to(last);
  if (children.empty()) children.push_back(expr::newConstExpr("", first));
  return std::make_shared<const ScriptExpr>(node.start, node.end, node.content, std::move(children));
}

expr::VisitorPtr NewScriptVisitor() { return std::make_shared<const ScriptVisitor>(); }

}  // namespace service::flow
