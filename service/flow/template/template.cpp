/*
 * Converts a JSON-like value by a depth-first walk that builds a new value beside the input. Each
 * text value met on the way is parsed, evaluated against the expression context and, if the result
 * is text again, has its marks replaced. Object keys get the mark replacement but are not
 * evaluated. An exception at any depth unwinds the whole walk, so a caller gets a complete result
 * or none.
 */
#include "service/flow/template/template.h"

#include "service/errors/errors.h"
#include "service/flow/expr/context.h"
#include "service/flow/expr/expr.h"
#include "service/json/depth.h"

namespace service::flow::template_ {

namespace {

json::Value convertText(const expr::Context& ctx, const std::string& text) {
  expr::ExprPtr parsed;
  // Parsing and evaluation have a try block each, so the message tells which of the two failed.
  try {
    parsed = expr::Parse(text);
  } catch (const std::exception&) {
    errors::Throw(errors::Errorf("解析模版[%s]错误,%w", text, errors::CurrentError()));
  }
  json::Value value;
  try {
    value = parsed->Call(ctx);
  } catch (const std::exception&) {
    errors::Throw(errors::Errorf("处理模版[%s]变量错误,%w", text, errors::CurrentError()));
  }
  if (value.is_string()) return ReplaceDollarMark(value.get_ref<const std::string&>());
  return value;
}

// level is passed by value, so siblings count from the same depth: in [[1],[2]] both inner lists
// are level 2.
json::Value convert(const expr::Context& ctx, const json::Value& config, std::size_t level = 0) {
  switch (config.type()) {
    case json::Value::value_t::string:
      return convertText(ctx, config.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      json::EnterLevel(++level);  // the walks' one depth limit (service/json/depth.h)
      json::Value out = json::Value::array();
      for (const json::Value& element : config) out.push_back(convert(ctx, element, level));
      return out;
    }
    case json::Value::value_t::object: {
      json::EnterLevel(++level);
      json::Value out = json::Value::object();
      for (auto it = config.begin(); it != config.end(); ++it) {
        out[ReplaceDollarMark(it.key())] = convert(ctx, it.value(), level);
      }
      return out;
    }
    default:
      return config;
  }
}

}  // namespace

json::Value ConvertVariable(const context::Context& ctx, std::string_view variables, const json::Value& config) {
  expr::Context& exprCtx = expr::GetContext(ctx);
  exprCtx.Variables = std::string(variables);
  return convert(exprCtx, config);
}

std::string ReplaceDollarMark(std::string_view text) {
  static constexpr std::string_view kMark = "@#$";
  std::string out;
  // A mark shrinks from three bytes to one, so the result never outgrows this reservation.
  out.reserve(text.size());
  std::size_t from = 0;
  // For "a@#$b" the mark is found at 1: "a" and "$" are appended, from becomes 4, and the tail "b"
  // follows after the loop.
  for (std::size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, from)) {
    out.append(text, from, at - from);
    out += '$';
    from = at + kMark.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace service::flow::template_
