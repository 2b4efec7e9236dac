// The variable path expression "{{" path "}}" of templates: the value that the
// path selects in the variables document, and through a record reference
// (a piece "#$...") the value it selects in a table, user, department or
// table record read through the record caches.
#pragma once

#include <string_view>

#include "service/flow/expr/expr.h"
#include "service/flow/expr/marker_visitor.h"

namespace service::flow {

// Where the expression stands decides the form of an object or array it
// selects in the variables: the whole template gives the converted value
// (map or list); at either end of a larger template its JSON text; between
// two double quotes its JSON text escaped as the content of a JSON string;
// elsewhere the converted value. Refuses sub-expressions.
class PrevNodeVariableVisitor final : public expr::MarkerVisitor {
 public:
  PrevNodeVariableVisitor();

 protected:
  expr::ExprPtr Build(const expr::Node& node, std::string_view inner) const override;
};

}  // namespace service::flow
