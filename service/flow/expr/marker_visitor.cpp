/*
 * Implements marker matching by plain substring search. FindStart and FindEnd return offsets
 * relative to the text they are given, and Visit checks the finished node before passing its inner
 * text to Build.
 */
#include "service/flow/expr/marker_visitor.h"

#include <stdexcept>
#include <utility>

#include "service/fmtx/fmtx.h"

namespace service::flow::expr {

MarkerVisitor::MarkerVisitor(std::string startMarker, std::string endMarker, std::string kind)
    : start_(std::move(startMarker)), end_(std::move(endMarker)), kind_(std::move(kind)) {
  // An empty marker would match everywhere, and an empty start marker would give a nextIndex equal
  // to startIndex.
  if (start_.empty() || end_.empty()) throw std::invalid_argument("expression markers must not be empty");
}

std::int64_t MarkerVisitor::FindEnd(std::string_view text) const {
  const std::size_t at = text.find(end_);
  if (at == std::string_view::npos) {
    throw std::runtime_error(
        fmtx::Sprintf("syntax: not found the suffix '%s' of %s expression in '%s'", end_, kind_, text));
  }
  return static_cast<std::int64_t>(at + end_.size());
}

StartMatch MarkerVisitor::FindStart(std::string_view text) const {
  const std::size_t at = text.find(start_);
  if (at == std::string_view::npos) return {};
  return StartMatch{static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + start_.size()), true};
}

ExprPtr MarkerVisitor::Visit(const Node& node) const {
  const std::string_view content = node.content;
  // The length test catches "{#}", which passes both marker tests by sharing its '#'; the unsigned
  // length below would then wrap around (3 - 2 - 2).
  if (content.size() < start_.size() + end_.size() || !content.starts_with(start_) || !content.ends_with(end_)) {
    throw std::runtime_error(fmtx::Sprintf("syntax: '%s' is not enclosed in %s and %s", content, start_, end_));
  }
  return Build(node, content.substr(start_.size(), content.size() - start_.size() - end_.size()));
}

}  // namespace service::flow::expr
