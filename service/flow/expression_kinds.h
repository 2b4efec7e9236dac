// The expression kinds of templates that this module provides, and their
// registration with the template parser.
#pragma once

#include <vector>

#include "service/flow/expr/expr.h"

namespace service::flow {

// System time, system variable and variable path, in this order.
std::vector<expr::VisitorPtr> ExpressionKinds();

// Registers ExpressionKinds(), then extra in order (the script kind), with
// the parser. Start-up calls it once, before any template is parsed.
void RegisterExpressionKinds(const std::vector<expr::VisitorPtr>& extra = {});

}  // namespace service::flow
