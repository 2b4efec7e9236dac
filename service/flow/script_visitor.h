// The script expression of the template language: "{#" JavaScript expression
// "#}", evaluated on the script runtime. Expressions written inside it are
// evaluated first and reach the script as variables named "v__variable$<i>"
// (i the child's index, literal parts counted), never as pasted text, so the
// script text of one expression is the same on every evaluation and its
// cached runtime serves them all.
//
// Threads: the visitor and the expressions it builds hold no state of their
// own; Call runs on the caller's thread and waits for the runtime (calls of one
// script text run one after the other, see vorlet.h), no longer than the
// deadline of its context.
#pragma once

#include "service/flow/expr/expr.h"
#include "service/flow/expr/marker_visitor.h"

namespace service::flow {

class ScriptVisitor final : public expr::MarkerVisitor {
 public:
  ScriptVisitor();

 protected:
  // The children in text order: literal parts (expr::ConstExpr) between the
  // nested expressions, none empty but the one part of an empty script.
  expr::ExprPtr Build(const expr::Node& node, std::string_view inner) const override;
};

// The kind to register, last, among the template expression kinds.
expr::VisitorPtr NewScriptVisitor();

}  // namespace service::flow
