// The filter of a query option as WHERE conditions: the operator table with
// its negations, LIKE patterns, "$or"/"$and" groups, the plain-value rule and
// JSON equality per dialect. Every name is quoted and every value bound; on
// a strict statement (write filters) an entry that would add no condition is
// refused.
#include <optional>

#include "service/fmtx/fmtx.h"
#include "service/gormdb/gormdb.h"
#include "service/json/time_value.h"
#include "service/util/array/array.h"

namespace service::gormdb {

namespace {

bool Dotted(std::string_view field) { return field.find('.') != std::string_view::npos; }

// Empty parts are kept, so "a..b" gives "a", "" and "b", and the result holds at least one element
// even for an empty field. Callers rely on that when they read parts[0].
std::vector<std::string> SplitDots(std::string_view field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = field.find('.', start);
    // On the last part dot is npos, and substr cuts the oversized length down to the end of the
    // text.
    out.emplace_back(field.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string Plain(const json::Value& v) { return fmtx::Sprintf("%v", v); }

// The LIKE pattern of a "$regex" value; none for the empty text.
std::optional<std::string> LikePattern(const json::Value& v) {
  // A value that is no text is printed first, so 12 becomes "%12%".
  if (!v.is_string()) return "%" + Plain(v) + "%";
  const std::string& t = v.get_ref<const std::string&>();
  if (t.empty()) return std::nullopt;
  // The leading "^" is tested before the trailing "$", so "^ab$" becomes "ab$%" with the "$" kept
  // as an ordinary character. A lone "^" is likewise kept as text. The "%" and "_" of the value
  // pass through and act as LIKE wildcards.
  if (t.front() == '^') return t.size() == 1 ? std::string("^%") : t.substr(1) + "%";
  if (t.back() == '$') return "%" + t.substr(0, t.size() - 1);
  return "%" + t + "%";
}

// Doubles each q inside s and leaves the enclosing quotes to the caller: it's with q = ' gives
// it''s.
std::string DoubleQuoted(std::string_view s, char q) {
  std::string out;
  for (char c : s) {
    if (c == q) out += q;
    out += c;
  }
  return out;
}

// The JSON equality of a dotted field with v; false when the dialect has none.
bool JsonEquality(Statement& tx, std::string_view field, const json::Value& v) {
  const std::vector<std::string> parts = SplitDots(field);
  const std::string column = QuoteIdentifier(tx.Dialect(), parts[0]);
  if (tx.Dialect() == "mysql" || tx.Dialect() == "sqlite") {
    std::string path = "$";
    // Only the column name goes into the SQL text. The keys are joined into one bound path, so
    // "data.a.b" binds "$.a.b".
    for (std::size_t i = 1; i < parts.size(); ++i) path += "." + parts[i];
    if (v.is_boolean()) {
      // A boolean is written as a literal, which leaves the path as the only bound value.
      tx.Where("JSON_EXTRACT(" + column + ",?) = " + (v.get<bool>() ? "true" : "false"), {json::Value(path)});
    } else {
      tx.Where("JSON_EXTRACT(" + column + ",?) = ?", {json::Value(path), v});
    }
    return true;
  }
  if (tx.Dialect() == "postgres") {
    // json_extract_path_text takes one argument per key and returns text. Each key therefore gets
    // its own "?", and the keys must be bound before the compared value to match the order of the
    // marks.
    std::string text = "json_extract_path_text(" + column + "::json";
    std::vector<Arg> args;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      text += ",?";
      args.emplace_back(json::Value(parts[i]));
    }
    text += ") = ?";
    if (v.is_null()) {
      args.emplace_back(json::Value());
    } else if (v.is_string()) {
      args.emplace_back(v);
    } else {
      // The left side is text, so a number or boolean is compared in printed form: 5 binds '5' and
      // true binds 'true'.
      args.emplace_back(json::Value(Plain(v)));
    }
    tx.Where(text, args);
    return true;
  }
  return false;
}

bool IsList(const json::Value& v) { return v.is_array(); }

}  // namespace

std::string gormdb::GetFieldByValue(std::string_view field, const json::Value& v) const {
  return ::service::gormdb::GetFieldByValue(db_.Dialector(), field, json::IsTimeValue(v));
}

// Builds the path as SQL text with nothing bound, so every part is escaped here. A field without a
// dot comes back unchanged and unquoted, and a dialect outside the three handled ones gives an
// empty text.
std::string gormdb::JsonFilter(std::string_view field) const {
  const std::vector<std::string> parts = SplitDots(field);
  if (parts.size() == 1) return std::string(field);
  const std::string& d = db_.Dialector();
  if (d == "postgres") {
    std::string out = "json_extract_path_text(\"" + DoubleQuoted(parts[0], '"') + "\"::json";
    for (std::size_t i = 1; i < parts.size(); ++i) out += ",'" + DoubleQuoted(parts[i], '\'') + "'";
    return out + ")";
  }
  if (d == "mysql" || d == "sqlite") {
    std::string out = "JSON_EXTRACT(`" + DoubleQuoted(parts[0], '`') + "`,'$.\"";
    for (std::size_t i = 1; i < parts.size(); ++i) {
      // Closes one key and opens the next, so a and b give $."a"."b".
      if (i > 1) out += "\".\"";
      // The path sits inside '...' and each key inside "...".
      out += DoubleQuoted(DoubleQuoted(parts[i], '"'), '\'');
    }
    return out + "\"')";
  }
  return {};
}

// The grouping steps run even when the filter is empty or no object. groupFields changes only the
// query, while groupBy also gets the statement.
void gormdb::queryOptionFilter(Statement& db, QueryOption& query) {
  if (query.Filter.is_object() && !query.Filter.empty()) queryFilter(db, query);
  groupFields(query, true);
  groupBy(db, query, true);
}

void gormdb::queryOptionFilterTable(Statement& db, QueryOption& query, const ColumnTypes& excelColNameTypeExtMap) {
  if (query.Filter.is_object() && !query.Filter.empty()) queryFilterTable(db, query, excelColNameTypeExtMap);
  groupFields(query, false);
  groupBy(db, query, false);
}

void gormdb::queryFilter(Statement& tx, QueryOption& query) {
  util::formatx::FormatDynamicTimeRangeMap(query.Filter, util::formatx::ColumnTypes{}, clock_);
  // The time step rewrites the filter in place, so its type is tested again before the loop.
  if (!query.Filter.is_object()) return;
  // The name is passed as both field and key. A top-level "$or" thus reaches its operator branch,
  // while an ordinary name matches no operator and falls to the plain-value rule.
  for (const auto& [name, value] : query.Filter.items()) operator_(tx, name, name, value);
}

void gormdb::queryFilterTable(Statement& db, QueryOption& query, const ColumnTypes& excelColNameTypeExtMap) {
  // Resolves times with the column types of the table first; queryFilter then repeats the step
  // without types on the filter as already rewritten.
  util::formatx::FormatDynamicTimeRangeMap(query.Filter, excelColNameTypeExtMap, clock_);
  queryFilter(db, query);
}

// Translates one entry and joins it to tx with AND. Only equality looks inside a JSON column for a
// dotted field; the other comparisons quote the whole name, so "data.temp" with "$gt" compares one
// column called data.temp.
void gormdb::operator_(Statement& tx, const std::string& field, const std::string& key, const json::Value& val) {
  const std::string col = GetFieldByValue(field, val);
  if (key == "$eq") {
    if (Dotted(field)) {
      if (!JsonEquality(tx, field, val)) tx.Refuse();
    } else {
      tx.Where(col + " = ?", {val});
    }
  } else if (key == "$ne") {
    if (val.is_null()) {
      tx.Where(col + " is not NULL");
    } else {
      tx.Where(col + " != ?", {val});
    }
  } else if (key == "$gt") {
    tx.Where(col + " > ?", {val});
  } else if (key == "$gte") {
    tx.Where(col + " >= ?", {val});
  } else if (key == "$lt") {
    tx.Where(col + " < ?", {val});
  } else if (key == "$lte") {
    tx.Where(col + " <= ?", {val});
  } else if (key == "$in" || key == "$nin") {
    if (!IsList(val)) return tx.Refuse();
    tx.Where(col + (key == "$in" ? " in ?" : " not in ?"), {Arg::List(util::array::RemoveDuplicates(val))});
  } else if (key == "$regex") {
    const auto pattern = LikePattern(val);
    if (!pattern) return tx.Refuse();
    tx.Where(col + " like ?", {json::Value(*pattern)});
  } else if (key == "$exists") {
    if (!val.is_boolean()) return tx.Refuse();
    tx.Where(col + (val.get<bool>() ? " is not null" : " is null"));
  } else if (key == "$not") {
    if (val.is_object()) {
      const std::string quoted = GetField(field);
      // Negating a range turns its AND into OR, so the bounds are gathered apart and added as one
      // group: not (v >= 1 and v < 5) becomes (v < 1 OR v >= 5).
      Statement bounds = tx.Fresh();
      bool first = true;
      std::size_t added = 0;
      auto bound = [&](const char* op, const json::Value& v) {
        const std::string text = quoted + op;
        // The first bound opens the group with Where and the later ones join it with Or.
        if (first) {
          bounds.Where(text, {v});
        } else {
          bounds.Or(text, {v});
        }
        first = false;
      };
      for (const auto& [inner, v] : val.items()) {
        if (inner == "$gt") {
          bound(" <= ?", v);
        } else if (inner == "$lt") {
          bound(" >= ?", v);
        } else if (inner == "$gte") {
          bound(" < ?", v);
        } else if (inner == "$lte") {
          bound(" > ?", v);
        } else if (inner == "$in") {
          if (!IsList(v)) {
            tx.Refuse();
            continue;
          }
          tx.Where(quoted + " not in ?", {Arg::List(v)});
          ++added;
        } else if (inner == "$regex") {
          const auto pattern = LikePattern(v);
          if (!pattern) {
            tx.Refuse();
            continue;
          }
          tx.Where(quoted + " not like ?", {json::Value(*pattern)});
          ++added;
        } else {
          tx.Refuse();  // an unknown key would silently widen the negation
        }
      }
      // Conditions may sit in bounds or, counted by added, directly on tx. Only when both are
      // empty has the negation produced nothing, as with an empty object.
      if (bounds.HasConditions()) {
        tx.Where(bounds);
      } else if (added == 0) {
        tx.Refuse();
      }
    } else if (val.is_array()) {
      tx.Where(col + " not in ?", {Arg::List(val)});
    } else if (val.is_null()) {
      tx.Where(col + " is not NULL");
    } else {
      tx.Where(col + " != ?", {val});
    }
  } else if (key == "$or") {
    Statement group = or_(tx, val);
    if (!group.HasConditions()) return tx.Refuse();
    tx.Where(group);
  } else if (key == "$and") {
    Statement group = where(tx, val);
    if (!group.HasConditions()) return tx.Refuse();
    tx.Where(group);
  } else if (val.is_array()) {
    // The plain-value rule.
    if (!Dotted(field)) {
      tx.Where(GetField(field) + " in ?", {Arg::List(util::array::RemoveDuplicates(val))});
      return;
    }
    Statement alternatives = tx.Fresh();
    for (const json::Value& element : val) {
      Statement one = tx.Fresh();
      // A dialect without JSON equality adds no alternative, so the list ends up refused below,
      // just as an empty list does.
      if (!JsonEquality(one, field, element)) continue;
      if (alternatives.HasConditions()) {
        alternatives.Or(one);
      } else {
        alternatives.Where(one);
      }
    }
    if (!alternatives.HasConditions()) return tx.Refuse();
    tx.Where(alternatives);
  } else if (val.is_object()) {
    if (val.empty()) return tx.Refuse();
    // Each inner key is applied as an operator to the same field. A key outside the table lands in
    // the plain-value rule with that field, so {"f":{"$size":3}} becomes f = 3.
    for (const auto& [k, v] : val.items()) operator_(tx, field, k, v);
  } else if (Dotted(field)) {
    if (!JsonEquality(tx, field, val)) tx.Refuse();
  } else {
    tx.WhereMap(json::Value::object({{field, val}}));
  }
}

// Builds the group on a fresh statement, leaving the caller to test it for conditions and add it.
// The entries inside one array element are joined by AND; alternatives only decides how the
// elements are joined: [{"a":1,"b":2},{"c":3}] gives (a AND b) OR c.
Statement gormdb::group(const Statement& tx, const json::Value& filterVal, bool alternatives) {
  Statement out = tx.Fresh();
  if (filterVal.is_array()) {
    bool first = true;
    for (const json::Value& element : filterVal) {
      if (!element.is_object()) {
        // Refused on tx itself, so one bad element rejects a strict filter even when its
        // neighbours are valid.
        tx.Refuse();
        continue;
      }
      Statement sub = tx.Fresh();
      for (const auto& [k, v] : element.items()) operator_(sub, k, k, v);
      if (alternatives && !first) {
        out.Or(sub);
      } else {
        out.Where(sub);
      }
      first = false;
    }
  } else if (filterVal.is_object()) {
    // An object is handed over whole, without operator_, and its entries are joined by AND even
    // under "$or".
    out.WhereMap(filterVal);
  }
  return out;
}

Statement gormdb::or_(const Statement& tx, const json::Value& filterVal) { return group(tx, filterVal, true); }

Statement gormdb::where(const Statement& tx, const json::Value& filterVal) { return group(tx, filterVal, false); }

}  // namespace service::gormdb
