/*
 * Lists the module's four expression kinds and hands them to the parser's registry.
 */
#include "service/flow/expression_kinds.h"

#include <memory>

#include "service/flow/prev_node_variable_visitor.h"
#include "service/flow/script_visitor.h"
#include "service/flow/system_visitors.h"

namespace service::flow {

std::vector<expr::VisitorPtr> ExpressionKinds() {
  return {std::make_shared<const SystemTimeVisitor>(), std::make_shared<const SystemVariableVisitor>(),
          std::make_shared<const PrevNodeVariableVisitor>(), NewScriptVisitor()};
}

// Register appends, so a second call would leave two kinds claiming each marker, which Parse
// reports as a conflict.
void RegisterExpressionKinds() {
  for (const expr::VisitorPtr& kind : ExpressionKinds()) expr::Register(kind);
}

}  // namespace service::flow
