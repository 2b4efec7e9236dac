// The base of expression kinds written with fixed markers ("{{" ... "}}",
// "{#" ... "#}"): the start is the first start marker, the end the position
// after the first end marker, and Visit hands Build the text between the two.
#pragma once

#include <string>
#include <string_view>

#include "service/flow/expr/expr.h"

namespace service::flow::expr {

class MarkerVisitor : public Visitor {
 public:
  // kind names the expression kind in the missing-end error, e.g. "script"
  // gives "syntax: not found the suffix '#}' of script expression in '...'".
  MarkerVisitor(std::string startMarker, std::string endMarker, std::string kind);

  std::int64_t FindEnd(std::string_view text) const override;
  StartMatch FindStart(std::string_view text) const override;
  // Refuses a node too short to hold both markers (an end marker that
  // overlaps the start marker, as in "{#}"): "syntax: '{#}' is not enclosed
  // in {# and #}". Otherwise Build(node, the text between the markers).
  ExprPtr Visit(const Node& node) const override;

  const std::string& StartMarker() const { return start_; }
  const std::string& EndMarker() const { return end_; }

 protected:
  virtual ExprPtr Build(const Node& node, std::string_view inner) const = 0;

 private:
  std::string start_;
  std::string end_;
  std::string kind_;
};

}  // namespace service::flow::expr
