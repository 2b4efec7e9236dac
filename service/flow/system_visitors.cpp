/*
 * Builds and evaluates the system variable and system time expressions. Build rejects nested
 * expressions, trims the path and hands it to Make, which each visitor overrides to create its own
 * expression type. Nothing is looked up while parsing: a variable is searched for in the flow
 * variables and then in the record cache when Call runs, and the clock is read at that moment too.
 */
#include "service/flow/system_visitors.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "service/errors/errors.h"
#include "service/flow/expr/context.h"
#include "service/flow/leaf_expr.h"
#include "service/flow/path_values.h"
#include "service/flow/record_caches.h"
#include "service/fmtx/fmtx.h"
#include "service/json/writer.h"
#include "service/logger/logger.h"
#include "service/util/jsonpath/jsonpath.h"

namespace service::flow {

namespace jsonpath = util::jsonpath;

namespace {

class SystemExpr : public LeafExpr {
 public:
  SystemExpr(const expr::Node& node, std::string variablePath)
      : LeafExpr(node), variablePath_(std::move(variablePath)) {}

 protected:
  std::string variablePath_;
};

class systemVariableExpr final : public SystemExpr {
 public:
  using SystemExpr::SystemExpr;
  // Puts back the prefix that the start marker consumed, since Call uses this text as the path
  // into the flow variables: "speed" becomes "#$systemVariable.speed".
  std::string Variable() const override { return "#$systemVariable." + variablePath_; }

  json::Value Call(const context::Context& ctx) const override {
    expr::Context& ectx = expr::GetContext(ctx);
    // The test is whether the path was found, not what it holds, so a stored null is returned
    // without asking the cache.
    if (auto held = jsonpath::Get(ectx.Variables, Variable())) return ConvertedValue(*held);
    const std::string projectId = TextForm(jsonpath::Get(ectx.Variables, "#project"));
    if (projectId.empty()) throw std::runtime_error("项目id变量为空");
    logger::WithContext(ctx).Debugf("查询数据字典: id=%s", variablePath_);
    json::Value record;
    try {
      record = GetSystemVariable(ctx, ectx.RedisClient, ectx.DataClient, projectId, variablePath_);
    } catch (const std::exception&) {
      // The %w verb keeps the caught error as the cause, so callers can still match it with
      // errors::Is.
      errors::Throw(errors::Errorf("查询系统变量失败,变量:%s,错误:%w", variablePath_, errors::CurrentError()));
    }
    // A record that is not an object, or has no "value" member, yields null instead of an error.
    auto value = record.is_object() ? record.find("value") : record.end();
    return record.is_object() && value != record.end() ? *value : json::Value();
  }
};

// The local date, and with the time of day the date and time.
std::string LocalNow(bool withTime) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct; localtime would share a static buffer between threads.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, withTime ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d", &local);
  return text;
}

class systemTimeExpr final : public SystemExpr {
 public:
  using SystemExpr::SystemExpr;
  std::string Variable() const override { return {}; }

  json::Value Call(const context::Context&) const override {
    if (variablePath_ == ".date") return LocalNow(false);
    // The path itself becomes the only key, quoted so that special characters keep the JSON valid.
    // A plain word such as "anything" selects that key and gets the time, while ".year" is read as
    // a path, matches nothing and throws.
    std::string holder = "{";
    json::AppendQuoted(holder, variablePath_);
    holder += ":\"" + LocalNow(true) + "\"}";
    auto found = jsonpath::Get(holder, variablePath_);
    if (!found) throw std::runtime_error(fmtx::Sprintf("模版 %s 变量不存在", variablePath_));
    return ConvertedValue(*found);
  }
};

}  // namespace

SystemExprVisitor::SystemExprVisitor(std::string startMarker)
    : MarkerVisitor(std::move(startMarker), "}}", "system variable") {}

expr::ExprPtr SystemExprVisitor::Build(const expr::Node& node, std::string_view inner) const {
  if (!node.children.empty()) {
    throw std::runtime_error(fmtx::Sprintf(
        "syntax: system variable expression at position %d '%s' cannot contains sub-expressions", node.start,
        node.content));
  }
  return Make(node, std::string(TrimSpace(inner)));
}

// The marker includes the dot, so the path handed to Make is the bare name.
SystemVariableVisitor::SystemVariableVisitor() : SystemExprVisitor("{{#$systemVariable.") {}

expr::ExprPtr SystemVariableVisitor::Make(const expr::Node& node, std::string variablePath) const {
  return std::make_shared<const systemVariableExpr>(node, std::move(variablePath));
}

// The marker stops before any dot, so "{{#$time.date}}" gives the path ".date", the form that
// systemTimeExpr compares with.
SystemTimeVisitor::SystemTimeVisitor() : SystemExprVisitor("{{#$time") {}

expr::ExprPtr SystemTimeVisitor::Make(const expr::Node& node, std::string variablePath) const {
  return std::make_shared<const systemTimeExpr>(node, std::move(variablePath));
}

}  // namespace service::flow
