// The base of expression kinds without sub-expressions: the node's extent and
// content, kept from Visit, and no children.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/flow/expr/expr.h"

namespace service::flow {

class LeafExpr : public expr::Expr {
 public:
  explicit LeafExpr(const expr::Node& node) : start_(node.start), end_(node.end), content_(node.content) {}
  const std::vector<expr::ExprPtr>& Children() const override {
    static const std::vector<expr::ExprPtr> none;
    return none;
  }
  const std::string& Content() const override { return content_; }
  std::int64_t End() const override { return end_; }
  std::int64_t Start() const override { return start_; }

 protected:
  std::int64_t start_;
  std::int64_t end_;
  std::string content_;
};

}  // namespace service::flow
