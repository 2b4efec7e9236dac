// Template texts of flow settings: plain text with embedded expressions, each
// opened by a start marker and closed by an end marker, one expression possibly
// holding others. This is the model (Expr, Node, Visitor), the registry of
// expression kinds and the parser; the kinds themselves live elsewhere and
// register here at start-up.
//
// Positions are byte offsets into the UTF-8 text, end positions exclusive; an
// expression's extent includes its markers.
//
// Threads: `Register` runs only during start-up, before any parse; afterwards
// the registry is read without a lock. A parsed Expr never changes and may be
// evaluated any number of times, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/json/value.h"

namespace service::flow::expr {

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// One evaluable piece of a template text.
class Expr {
 public:
  virtual ~Expr() = default;
  // Evaluates the piece. ctx carries the expression context (context.h).
  // Throws the kind's failure.
  virtual json::Value Call(const context::Context& ctx) const = 0;
  // Its parts or sub-expressions; empty for kinds that have none.
  virtual const std::vector<ExprPtr>& Children() const = 0;
  // Its source text, markers included.
  virtual const std::string& Content() const = 0;
  virtual std::int64_t End() const = 0;
  virtual std::int64_t Start() const = 0;
  // The variable path it reads, or "".
  virtual std::string Variable() const = 0;
};

// What a visitor is handed to build an expression.
struct Node {
  std::int64_t start = 0;
  std::int64_t end = 0;
  // The text from start to end, both markers included.
  std::string content;
  // The whole text being parsed; valid only during Visit.
  std::string_view originExpression;
  // The expressions directly inside this one, already built, the last one
  // first (descending Start); a kind that needs text order sorts them.
  std::vector<ExprPtr> children;

  // A diagnostic form; no message uses it.
  std::string String() const;
};

// Where a visitor's start marker stands in the text it was given.
struct StartMatch {
  std::int64_t startIndex = -1;
  std::int64_t nextIndex = -1;  // just after the marker; greater than startIndex
  bool exist = false;
};

// The registration of one expression kind.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // The position just after the first end marker in text (the rest of the
  // template from the search position), relative to text. Throws the kind's
  // own error when there is none.
  virtual std::int64_t FindEnd(std::string_view text) const = 0;
  // The first start marker in text (the rest of the template from the scan
  // position), relative to text; exist false and -1, -1 when there is none.
  virtual StartMatch FindStart(std::string_view text) const = 0;
  // Builds the kind's expression from the node; throws to refuse it.
  virtual ExprPtr Visit(const Node& node) const = 0;
};
using VisitorPtr = std::shared_ptr<const Visitor>;

// A literal part of a template text: evaluates to itself as a text. The
// script kind tells literal parts among its children by this type.
class ConstExpr final : public Expr {
 public:
  ConstExpr(std::string content, std::int64_t start) : content_(std::move(content)), start_(start) {}
  json::Value Call(const context::Context& ctx) const override;
  const std::vector<ExprPtr>& Children() const override;
  const std::string& Content() const override { return content_; }
  std::int64_t End() const override { return start_ + static_cast<std::int64_t>(content_.size()); }
  std::int64_t Start() const override { return start_; }
  std::string Variable() const override { return {}; }

 private:
  std::string content_;
  std::int64_t start_;
};

ExprPtr newConstExpr(std::string content, std::int64_t startIndex);

// Appends a kind to the process-wide registry. Start-up registers, in this
// order: system time, system variable, variable path, script. The order is
// the order in which the kinds are asked; which kind wins a start does not
// depend on it (earliest start, then the longer start marker).
void Register(VisitorPtr visitor);
// The registered kinds (room for 8 before it grows).
const std::vector<VisitorPtr>& Visitors();

// Parses one whole template text with the registered kinds, or with the
// given ones. The result has the literal parts and the outermost expressions
// in text order as its Children, Start 0, End the text's byte length.
// Evaluating it: no parts give ""; one part gives that part's value with its
// own kind; several parts give one text, each value in its default print
// (fmtx::Sprint: "<nil>", "1e+06", "map[a:2 b:1]"), the first failure thrown.
//
// Throws: a kind's FindEnd error unchanged (an end marker is missing); "parse
// expr '<content>' failed, <kind's error>" (errors::WrapError, the kind's
// error as its cause) when a kind refuses its node; "conflict: more than one
// expr have same prefix at position %d '%s'" when two kinds claim the same
// start marker; a std::runtime_error when a kind reports positions outside
// the text.
ExprPtr Parse(std::string_view text);
ExprPtr Parse(std::string_view text, const std::vector<VisitorPtr>& visitors);

}  // namespace service::flow::expr
