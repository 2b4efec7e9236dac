// The system variable ("{{#$systemVariable." name "}}") and system time
// ("{{#$time" path "}}") expression kinds of templates. Both refuse
// sub-expressions and read their path trimmed of white space.
#pragma once

#include <string>
#include <string_view>

#include "service/flow/expr/expr.h"
#include "service/flow/expr/marker_visitor.h"

namespace service::flow {

// The part both kinds share: the suffix error, the refusal of
// sub-expressions and the trimmed path handed to Make.
class SystemExprVisitor : public expr::MarkerVisitor {
 protected:
  explicit SystemExprVisitor(std::string startMarker);
  expr::ExprPtr Build(const expr::Node& node, std::string_view inner) const final;
  virtual expr::ExprPtr Make(const expr::Node& node, std::string variablePath) const = 0;
};

// Yields the variable's value from the flow variables ("#$systemVariable."
// name, null included), else from the system-variable cache of the project
// "#project". Throws "项目id变量为空" without a project, and
// "查询系统变量失败,变量:%s,错误:%w" (the cache's failure as its cause).
class SystemVariableVisitor final : public SystemExprVisitor {
 public:
  SystemVariableVisitor();

 protected:
  expr::ExprPtr Make(const expr::Node& node, std::string variablePath) const override;
};

// Yields the local date ("2006-01-02") for the path ".date"; for any other
// path the local date and time ("2006-01-02 15:04:05") looked up by that
// path in the object {path: date and time}, "模版 %s 变量不存在" when it
// selects nothing.
class SystemTimeVisitor final : public SystemExprVisitor {
 public:
  SystemTimeVisitor();

 protected:
  expr::ExprPtr Make(const expr::Node& node, std::string variablePath) const override;
};

}  // namespace service::flow
