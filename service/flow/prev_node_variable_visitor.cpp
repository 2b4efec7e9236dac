/*
 * Evaluates a "{{path}}" expression of a template. Build turns the parsed node into an expression
 * object, and its Call first looks the path up in the variables document, where the place in the
 * template decides the form of an object or array. If nothing is found and the path contains "#$",
 * the variables supply the project, id and table name of a record, which is read through the
 * record caches as JSON text; the rest of the path then selects in that text. A path that selects
 * nothing gives null, while an incomplete reference or a failed read throws.
 */
#include "service/flow/prev_node_variable_visitor.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/expr/context.h"
#include "service/flow/leaf_expr.h"
#include "service/flow/path_values.h"
#include "service/flow/record_caches.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/json/writer.h"
#include "service/util/jsonpath/jsonpath.h"

namespace service::flow {

namespace jsonpath = util::jsonpath;

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Call this only while an exception is being handled: that exception becomes the last argument, so
// the format must end its verbs with a %w for it. The cause stays findable with errors::Is.
template <class... A>
[[noreturn]] void wrapCurrent(std::string_view format, const A&... args) {
  errors::Throw(errors::Errorf(format, args..., errors::CurrentError()));
}

class prevNodeVariableExpr final : public LeafExpr {
 public:
  prevNodeVariableExpr(const expr::Node& node, std::string trimContent)
      : LeafExpr(node), originExpression_(node.originExpression), trimContent_(std::move(trimContent)) {}

  json::Value Call(const context::Context& ctx) const override { return findExtra(ctx); }
  std::string Variable() const override { return trimContent_; }

 private:
  json::Value findExtra(const context::Context& ctx) const;
  json::Value placed(const jsonpath::Result& r) const;
  json::Value fromRecord(const context::Context& ctx, expr::Context& ectx) const;

  // The whole template; start_ and end_ are offsets into it, end_ being one past the expression.
  std::string originExpression_;
  // The path exactly as Build received it; white space in it is kept.
  std::string trimContent_;
};

json::Value prevNodeVariableExpr::findExtra(const context::Context& ctx) const {
  expr::Context& ectx = expr::GetContext(ctx);
  // A null held in the variables counts as found, so it ends the search without a record read.
  if (auto found = jsonpath::Get(ectx.Variables, trimContent_)) return placed(*found);
  if (trimContent_.find("#$") == std::string::npos) return nullptr;
  return fromRecord(ctx, ectx);
}

json::Value prevNodeVariableExpr::placed(const jsonpath::Result& r) const {
  const bool container = r.kind == jsonpath::Kind::Object || r.kind == jsonpath::Kind::Array;
  if (originExpression_ == content_ || !container) return ConvertedValue(r);
  const auto length = static_cast<std::int64_t>(originExpression_.size());
  // In "x{{a}}" end_ equals the length 6, so the object's JSON text is joined as written. Past
  // this line start_ is at least 1 and end_ is below the length, which keeps both neighbour
  // lookups in range.
  if (start_ == 0 || end_ == length) return r.raw;
  if (originExpression_[start_ - 1] == '"' && end_ < length && originExpression_[end_] == '"') {
    // Escaped as a JSON string's content, so the text around stays valid.
    std::string quoted;
    // AppendQuoted adds its own pair of quotes; they are cut off because the template already has
    // them.
    json::AppendQuoted(quoted, r.raw);
    return quoted.substr(1, quoted.size() - 2);
  }
  return ConvertedValue(r);
}

json::Value prevNodeVariableExpr::fromRecord(const context::Context& ctx, expr::Context& ectx) const {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    std::size_t dot = trimContent_.find('.', from);
    // For the last piece dot is npos, and substr cuts the oversized count at the end of the text.
    // The pieces are views into trimContent_, which the pointer arithmetic for `cut` relies on.
    pieces.push_back(std::string_view(trimContent_).substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // Stays 0 when no piece begins with "#$", as in "a#$b.name", where the first piece is the
  // reference.
  std::size_t ref = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].starts_with("#$")) {
      ref = i;
      break;
    }
  }
  // A reference in last place names no field to read. Passing this test also guarantees a dot
  // after the reference, so cut + 1 is in range below.
  if (ref + 1 == pieces.size()) fail(fmtx::Sprintf("模版 %s 配置格式不正确", trimContent_));

  const std::string projectId = TextForm(jsonpath::Get(ectx.Variables, "#project"));
  if (projectId.empty()) fail("项目id变量为空");
  // Both paths are exact parts of the expression's path.
  const std::size_t cut = static_cast<std::size_t>(pieces[ref].data() + pieces[ref].size() - trimContent_.data());
  // For "x.#$user.name" cut is 8, which gives "x.#$user" and "name".
  const std::string refPath = trimContent_.substr(0, cut);
  const std::string restPath = trimContent_.substr(cut + 1);
  const std::string id = TextForm(jsonpath::Get(ectx.Variables, refPath + ".id"));
  // A missing id, a null and an empty text all end here; a number such as 12 was turned into "12".
  if (id.empty()) fail(fmtx::Sprintf("模版 %s ID变量为空", trimContent_));
  const std::string tableName = TextForm(jsonpath::Get(ectx.Variables, refPath + "._tableName"));
  if (tableName.empty()) fail(fmtx::Sprintf("模版 %s 表名变量为空", trimContent_));

  // Users and departments come as text in their field order; other records
  // are written with sorted keys.
  std::string text;
  json::Value record;
  try {
    if (tableName == "user") {
      text = GetUserJSON(ctx, ectx.RedisClient, ectx.DataClient, projectId, id);
    } else if (tableName == "table") {
      record = GetTable(ctx, ectx.RedisClient, ectx.DataClient, projectId, id);
    } else if (tableName == "department") {
      text = GetDeptJSON(ctx, ectx.RedisClient, ectx.DataClient, projectId, id);
    } else {
      record = GetRecord(ctx, ectx.RedisClient, ectx.DataClient, projectId, tableName, json::Value(id));
    }
  } catch (const std::exception&) {
    if (tableName == "user") wrapCurrent("查询用户错误:%w");
    if (tableName == "table") wrapCurrent("查询工作表错误:%w");
    if (tableName == "department") wrapCurrent("查询部门错误:%w");
    wrapCurrent("查询表失败,表:%s,id:%s,错误:%w", tableName, id);
  }
  if (tableName != "user" && tableName != "department") {
    try {
      text = json::Marshal(record);
    } catch (const std::exception&) {
      wrapCurrent("表数据转字节失败,表:%s,id:%s,错误:%w", tableName, id);
    }
  }
  auto found = jsonpath::Get(text, restPath);
  // Unlike values from the variables, record values are converted wherever the expression stands.
  return found ? ConvertedValue(*found) : json::Value();
}

}  // namespace

PrevNodeVariableVisitor::PrevNodeVariableVisitor() : MarkerVisitor("{{", "}}", "previous node variable") {}

expr::ExprPtr PrevNodeVariableVisitor::Build(const expr::Node& node, std::string_view inner) const {
  // The inner text is used as a path literally, so a nested expression would never be evaluated.
  if (!node.children.empty()) {
    throw std::runtime_error(fmtx::Sprintf(
        "syntax: previous node variable expression at position %d '%s' cannot contains sub-expressions",
        node.start, node.content));
  }
  return std::make_shared<const prevNodeVariableExpr>(node, std::string(inner));
}

}  // namespace service::flow
