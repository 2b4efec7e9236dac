// Stand-in expression kinds for the parser's tests: the markers of the real
// kinds, a path kind that reads a top-level key of the variables document and
// refuses sub-expressions, and a script kind that takes them.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/flow/expr/marker_visitor.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"

namespace service::flow::expr::testing {

class KindExpr : public Expr {
 public:
  KindExpr(const Node& node, std::string inner) : node_(node), inner_(std::move(inner)) {
    node_.originExpression = {};
  }
  const std::vector<ExprPtr>& Children() const override { return node_.children; }
  const std::string& Content() const override { return node_.content; }
  std::int64_t End() const override { return node_.end; }
  std::int64_t Start() const override { return node_.start; }
  std::string Variable() const override { return inner_; }

 protected:
  Node node_;
  std::string inner_;
};

// {{key}}: the key's value in the variables, null when absent; a value
// {"fail": text} throws text.
class PathExpr final : public KindExpr {
 public:
  using KindExpr::KindExpr;
  json::Value Call(const context::Context& ctx) const override {
    json::Value vars;
    json::Unmarshal(GetContext(ctx).Variables, vars);
    auto it = vars.find(inner_);
    if (it == vars.end()) return nullptr;
    if (it->is_object() && it->contains("fail")) throw std::runtime_error(it->at("fail").get<std::string>());
    return *it;
  }
};

class PathKind final : public MarkerVisitor {
 public:
  PathKind() : MarkerVisitor("{{", "}}", "previous node variable") {}

 protected:
  ExprPtr Build(const Node& node, std::string_view inner) const override {
    if (!node.children.empty()) {
      throw std::runtime_error(fmtx::Sprintf(
          "syntax: previous node variable expression at position %d '%s' cannot contains sub-expressions",
          node.start, node.content));
    }
    return std::make_shared<const PathExpr>(node, std::string(inner));
  }
};

// A kind that evaluates to its marker name and inner text, e.g. "time:.date".
class NamedExpr final : public KindExpr {
 public:
  NamedExpr(const Node& node, std::string inner, std::string name) : KindExpr(node, std::move(inner)), name_(std::move(name)) {}
  json::Value Call(const context::Context&) const override { return name_ + ":" + inner_; }

 private:
  std::string name_;
};

class NamedKind final : public MarkerVisitor {
 public:
  // Both system kinds name themselves "system variable" in their errors.
  NamedKind(std::string start, std::string end, std::string name)
      : MarkerVisitor(std::move(start), std::move(end), "system variable"), name_(std::move(name)) {}

 protected:
  ExprPtr Build(const Node& node, std::string_view inner) const override {
    if (!node.children.empty()) {
      throw std::runtime_error(fmtx::Sprintf(
          "syntax: system variable expression at position %d '%s' cannot contains sub-expressions", node.start,
          node.content));
    }
    return std::make_shared<const NamedExpr>(node, std::string(inner), name_);
  }

 private:
  std::string name_;
};

// {# ... #}: the inner text with each child's value printed in its place.
class ScriptExpr final : public KindExpr {
 public:
  using KindExpr::KindExpr;
  json::Value Call(const context::Context& ctx) const override {
    std::vector<ExprPtr> children = node_.children;
    std::sort(children.begin(), children.end(), [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
    std::string out = "script(";
    std::int64_t at = node_.start + 2;
    for (const ExprPtr& c : children) {
      out.append(node_.content, static_cast<std::size_t>(at - node_.start), static_cast<std::size_t>(c->Start() - at));
      out += fmtx::Sprint(c->Call(ctx));
      at = c->End();
    }
    out.append(node_.content, static_cast<std::size_t>(at - node_.start),
               static_cast<std::size_t>(node_.end - 2 - at));
    return out + ")";
  }
};

class ScriptKind final : public MarkerVisitor {
 public:
  ScriptKind() : MarkerVisitor("{#", "#}", "script") {}

 protected:
  ExprPtr Build(const Node& node, std::string_view inner) const override {
    return std::make_shared<const ScriptExpr>(node, std::string(inner));
  }
};

// The four kinds in start-up order.
inline std::vector<VisitorPtr> Kinds() {
  return {std::make_shared<NamedKind>("{{#$time", "}}", "time"),
          std::make_shared<NamedKind>("{{#$systemVariable.", "}}", "sysvar"),
          std::make_shared<PathKind>(), std::make_shared<ScriptKind>()};
}

}  // namespace service::flow::expr::testing
