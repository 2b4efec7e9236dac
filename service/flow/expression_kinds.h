// The expression kinds of templates that this module provides, and their
// registration with the template parser.
#pragma once

#include <vector>

#include "service/flow/expr/expr.h"

namespace service::flow {

// System time, system variable, variable path and script, in this order (the
// order decides which kind wins a marker both could start).
std::vector<expr::VisitorPtr> ExpressionKinds();

// Registers ExpressionKinds() with the parser. Start-up calls it once, before
// any template is parsed.
void RegisterExpressionKinds();

}  // namespace service::flow
