/*
 * Builds SQL text and its bound values side by side. Conditions enter through the Where and Or
 * forms, where Add rewrites each "?" and pushes the matching value through Bind, so the order of
 * the values follows the order of the marks. Groups are built as separate statements and merged in
 * text and values together. SelectSQL and CountSQL then render the same conditions without
 * changing the statement, and the caller takes the values from ConditionValues.
 */
#include "service/gormdb/statement.h"

#include <cstdio>

#include "service/errors/response_error.h"
#include "service/gormdb/gormdb.h"
#include "service/json/json.h"
#include "service/json/time_value.h"
#include "service/util/timex/timex.h"

namespace service::gormdb {

namespace {

std::string TimeText(std::string_view dialect, json::TimePoint t) {
  const auto c = util::timex::ToCivil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                        static_cast<long long>(c.Year), static_cast<long long>(c.Month),
                        static_cast<long long>(c.Day), static_cast<long long>(c.Hour),
                        static_cast<long long>(c.Minute), static_cast<long long>(c.Second));
  std::string out(buf, n);
  if (c.Microsecond != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.Microsecond));
    out.append(buf, n);
  }
  // Only this dialect gets an offset, the local one in force at that very instant, so summer and
  // winter times may differ.
  if (dialect == "postgres") {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    std::int64_t off = util::timex::Location::Local().OffsetAt(secs);
    const char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -12600 seconds
    // gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, written "-03:30".
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                      static_cast<long long>(off % 3600 / 60));
    out.append(buf, n);
  }
  return out;
}

}  // namespace

Param Bind(std::string_view dialect, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return nullptr;
    case json::Value::value_t::boolean:
      return v.get<bool>();
    case json::Value::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      // Too large for a signed 64-bit parameter, so it goes as decimal text: 9223372036854775808
      // becomes a string, while one less still fits as an integer.
      return std::to_string(u);
    }
    case json::Value::value_t::number_float:
      return v.get<double>();
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::binary: {
      // Time values are also held as binary, so this test must come before the plain bytes case.
      if (json::IsTimeValue(v)) return TimeText(dialect, json::GetTimeValue(v));
      const auto& bytes = v.get_binary();
      return Bytes{std::string(bytes.begin(), bytes.end())};
    }
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      return json::Marshal(v);
  }
  return nullptr;
}

Statement::Statement(std::string dialect, bool strict) : dialect_(std::move(dialect)), strict_(strict) {}

// When not strict this simply returns, so the caller still has to pass over the entry itself.
void Statement::Refuse() const {
  if (strict_) throw errors::ResponseError(ErrBadRequest);
}

// Copies the text while pairing each unquoted "?" with the next argument. With the list [4,7], "id
// IN ?" becomes "id IN (?,?)" and two values are pushed.
void Statement::Add(std::string_view text, const std::vector<Arg>& args, bool alternative) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t next = 0;
  char quote = 0;  // inside a quoted name or text, "?" is a character
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      out += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c != '?' || next >= args.size()) {
      out += c;
      continue;
    }
    const Arg& a = args[next++];
    if (!a.list) {
      out += '?';
      values_.push_back(Bind(dialect_, a.value));
      continue;
    }
    if (!a.value.is_array() || a.value.empty()) {
      // Comparing with NULL is never true, so IN over an empty list matches no row, and no value
      // is pushed.
      out += "(NULL)";
      continue;
    }
    out += '(';
    for (std::size_t i = 0; i < a.value.size(); ++i) {
      out += i == 0 ? "?" : ",?";
      values_.push_back(Bind(dialect_, a.value[i]));
    }
    out += ')';
  }
  conds_.push_back(Cond{std::move(out), alternative});
}

void Statement::Where(std::string_view text, const std::vector<Arg>& args) { Add(text, args, false); }
void Statement::Or(std::string_view text, const std::vector<Arg>& args) { Add(text, args, true); }

// The text is not scanned here: it must hold exactly one "?", or the later values shift against
// their marks.
void Statement::WhereBound(std::string_view text, Param value) {
  conds_.push_back(Cond{std::string(text), false});
  values_.push_back(std::move(value));
}

void Statement::AddGroup(const Statement& group, bool alternative) {
  if (group.conds_.empty()) return;
  std::string text = group.Conditions();
  // AND binds tighter than OR, so c joined with the group "a OR b" must read "c AND (a OR b)";
  // without the parentheses it would mean "(c AND a) OR b".
  if (group.conds_.size() > 1) text = "(" + text + ")";
  conds_.push_back(Cond{std::move(text), alternative});
  values_.insert(values_.end(), group.values_.begin(), group.values_.end());
}

void Statement::Where(const Statement& group) { AddGroup(group, false); }
void Statement::Or(const Statement& group) { AddGroup(group, true); }

void Statement::WhereMap(const json::Value& map) {
  if (!map.is_object() || map.empty()) return;
  Statement group = Fresh();
  for (const auto& [name, value] : map.items()) {
    const std::string col = QuoteIdentifier(dialect_, name);
    if (value.is_null()) {
      // "= NULL" matches nothing in SQL, so null needs its own form, which binds no value.
      group.Where(col + " IS NULL");
    } else if (value.is_array()) {
      group.Where(col + " IN ?", {Arg::List(value)});
    } else {
      group.Where(col + " = ?", {value});
    }
  }
  Where(group);
}

std::string Statement::Conditions() const {
  std::string out;
  for (std::size_t i = 0; i < conds_.size(); ++i) {
    // The first condition's own joining word is unused, so an Or that comes first reads like a
    // Where.
    if (i > 0) out += conds_[i].alternative ? " OR " : " AND ";
    out += conds_[i].text;
  }
  return out;
}

std::string Statement::WhereClause() const {
  if (conds_.empty()) return {};
  return " WHERE " + Conditions();
}

// Table, select items, groups and orders are written verbatim, so callers must quote them
// beforehand. Limit and offset are written as digits, which leaves the conditions as the only
// source of bound values.
std::string Statement::SelectSQL(std::string_view table) const {
  std::string sql = DistinctSelect ? "SELECT DISTINCT " : "SELECT ";
  if (Selects.empty()) {
    sql += "*";
  } else {
    for (std::size_t i = 0; i < Selects.size(); ++i) sql += (i > 0 ? "," : "") + Selects[i];
  }
  sql += " FROM ";
  sql += table;
  sql += WhereClause();
  if (!Groups.empty()) {
    sql += " GROUP BY ";
    for (std::size_t i = 0; i < Groups.size(); ++i) sql += (i > 0 ? "," : "") + Groups[i];
  }
  if (!Orders.empty()) {
    sql += " ORDER BY ";
    for (std::size_t i = 0; i < Orders.size(); ++i) sql += (i > 0 ? "," : "") + Orders[i];
  }
  if (LimitRows) sql += " LIMIT " + std::to_string(*LimitRows);
  if (OffsetRows) sql += " OFFSET " + std::to_string(*OffsetRows);
  return sql;
}

// Order, limit and offset are left out, so the count covers the whole selection and not one page.
// With grouping, a plain count would give one row per group, so the grouped query is wrapped and
// its rows counted: users a, a, b grouped by user give 2.
std::string Statement::CountSQL(std::string_view table) const {
  std::string from = " FROM " + std::string(table) + WhereClause();
  if (Groups.empty()) return "SELECT count(*)" + from;
  std::string sql = "SELECT count(*) FROM (SELECT ";
  if (Selects.empty()) {
    sql += "1";
  } else {
    for (std::size_t i = 0; i < Selects.size(); ++i) sql += (i > 0 ? "," : "") + Selects[i];
  }
  sql += from + " GROUP BY ";
  for (std::size_t i = 0; i < Groups.size(); ++i) sql += (i > 0 ? "," : "") + Groups[i];
  return sql + ") AS groups_counted";
}

}  // namespace service::gormdb
