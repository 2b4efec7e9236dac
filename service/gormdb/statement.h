// The statement under construction for one table: its WHERE conditions as
// SQL text with "?" and their bound values, and what a read adds (select
// list, grouping, order, paging). Conditions join with AND, or with OR when
// added as an alternative; a group of several conditions is parenthesised.
// A list bound to one "?" is written "(?,?,...)", an empty one "(NULL)".
//
// A strict statement is for writes (delete and update filters): a filter
// entry that would add no condition is refused instead of ignored, so that a
// malformed filter can never widen a write.
//
// Threads: a Statement belongs to the one request that builds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/gormdb/driver.h"
#include "service/json/value.h"

namespace service::gormdb {

// A driver parameter for a value: a time value becomes its local text
// "YYYY-MM-DD hh:mm:ss[.ffffff]" (on PostgreSQL followed by its offset), a
// map or list its JSON text, bytes their bytes.
Param Bind(std::string_view dialect, const json::Value& v);

// A value bound to one "?": a single value, or a list written "(?,?,...)".
struct Arg {
  Arg(json::Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  static Arg List(json::Value list) {
    Arg a(std::move(list));
    a.list = true;
    return a;
  }
  json::Value value;
  bool list = false;
};

class Statement {
 public:
  explicit Statement(std::string dialect, bool strict = false);

  const std::string& Dialect() const { return dialect_; }
  bool Strict() const { return strict_; }
  // A fresh, empty statement of the same dialect and strictness.
  Statement Fresh() const { return Statement(dialect_, strict_); }

  // Adds a condition joined by AND (Where) or OR (Or).
  void Where(std::string_view text, const std::vector<Arg>& args = {});
  void Or(std::string_view text, const std::vector<Arg>& args = {});
  // A condition with one "?" and its value already bound.
  void WhereBound(std::string_view text, Param value);
  // Adds a group as one condition; an empty group adds nothing.
  void Where(const Statement& group);
  void Or(const Statement& group);
  // The ORM map condition: one comparison per member in ascending name order
  // (= ?, IN (...), IS NULL), names quoted whole, joined by AND.
  void WhereMap(const json::Value& map);
  // Throws the bad-request error when strict.
  void Refuse() const;

  bool HasConditions() const { return !conds_.empty(); }
  // The conditions joined, without "WHERE"; empty when there are none.
  std::string Conditions() const;
  const std::vector<Param>& ConditionValues() const { return values_; }

  // What a read adds.
  std::vector<std::string> Selects;  // items written as they are
  bool DistinctSelect = false;
  std::vector<std::string> Groups;
  std::vector<std::string> Orders;
  std::optional<std::int64_t> LimitRows;
  std::optional<std::int64_t> OffsetRows;

  // " WHERE ..." or nothing.
  std::string WhereClause() const;
  // The whole SELECT of table (already quoted), its values appended to params.
  std::string SelectSQL(std::string_view table) const;
  // The count of what the conditions and the grouping select.
  std::string CountSQL(std::string_view table) const;

 private:
  struct Cond {
    std::string text;
    bool alternative = false;
  };
  void Add(std::string_view text, const std::vector<Arg>& args, bool alternative);
  void AddGroup(const Statement& group, bool alternative);

  std::string dialect_;
  bool strict_ = false;
  std::vector<Cond> conds_;
  std::vector<Param> values_;
};

}  // namespace service::gormdb
