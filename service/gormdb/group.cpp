// Projection, sort, paging and grouping of a read. Caller keys (projection,
// sort, group and result names) enter SQL as quoted identifiers; only the
// items the grouping builds itself (quoted names, numbers and the fixed date
// formats) are written as they are.
#include <algorithm>
#include <optional>

#include "service/fmtx/fmtx.h"
#include "service/gormdb/gormdb.h"
#include "service/json/json.h"

namespace service::gormdb {

namespace {

// Removes one leading dollar sign, the mark of a field reference: "$price" becomes "price", and a
// name without it is returned as it is.
std::string NoDollar(std::string s) {
  if (!s.empty() && s.front() == '$') s.erase(0, 1);
  return s;
}

// Doubles inner quotes so that a result name cannot end its own alias: a"b becomes "a""b".
std::string DoubleQuote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Null means the operator is not an aggregate, and callers skip it. $last and $first go by value,
// as max and min, not by row order.
const char* Aggregate(std::string_view op) {
  if (op == "$avg") return "avg";
  if (op == "$sum") return "sum";
  if (op == "$max" || op == "$last") return "max";
  if (op == "$min" || op == "$first") return "min";
  if (op == "$count") return "count";
  return nullptr;
}

// One date format spelled for each dialect, as their letters differ: minutes are MI, %i and %M in
// turn.
struct Formats {
  const char* postgres;
  const char* mysql;
  const char* sqlite;
};

std::optional<Formats> DatePart(std::string_view op) {
  if (op == "$year") return Formats{"YYYY", "%Y", "%Y"};
  if (op == "$month") return Formats{"MM", "%m", "%m"};
  if (op == "$week") return Formats{"WW", "%U", "%W"};
  if (op == "$dayOfWeek") return Formats{"D", "%w", "%w"};
  if (op == "$dayOfYear") return Formats{"MM-DD", "%m-%d", "%m-%d"};
  if (op == "$dayOfMonth") return Formats{"DD", "%d", "%d"};
  if (op == "$hour") return Formats{"HH24", "%H", "%H"};
  if (op == "$minute") return Formats{"MI", "%i", "%M"};
  return std::nullopt;
}

// The list is closed: a format outside it gives nothing, so text from the caller never reaches the
// SQL as a format.
std::optional<Formats> DateToString(std::string_view format, bool typed) {
  if (format == "%Y") return Formats{"YYYY", "%Y", "%Y"};
  if (format == "%Y-%V") return Formats{"YYYY-WW", typed ? "%Y-%U" : "%Y-%u", "%Y-%W"};
  if (format == "%Y-%m") return Formats{"YYYY-MM", "%Y-%m", "%Y-%m"};
  if (format == "%Y-%m-%d") return Formats{"YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"};
  if (format == "%Y-%m-%dT%H:%M:00") return Formats{"YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"};
  if (format == "%Y-%m-%dT%H:00:00") return Formats{"YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"};
  return std::nullopt;
}

// A number operand as its plain decimal text; none for other kinds (and,
// for tables, for integers, which JSON never gives).
std::optional<std::string> Number(const json::Value& v, bool typed) {
  if (v.is_number_float()) return fmtx::Sprintf("%v", v.get<double>());
  if (typed && v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (typed && v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

// Changes fields in place and returns the same object. For a record type it drops keys that are no
// column; otherwise it rewrites the keys as quoted names. Anything but an object is left alone.
json::Value& gormdb::filterProject(const Model& a, json::Value& fields) const {
  if (!fields.is_object()) return fields;
  if (a.Type != nullptr) {
    const std::vector<std::string> columns = GetColumns(*a.Type);
    for (auto it = fields.begin(); it != fields.end();) {
      if (std::find(columns.begin(), columns.end(), it.key()) == columns.end()) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = fields.erase(it);
      } else {
        ++it;
      }
    }
    return fields;
  }
  // Built apart and then moved in, as the keys themselves change. Keys that quote to the same name
  // merge: on mysql, a and `a` both become `a`.
  json::Value quoted = json::Value::object();
  for (const auto& [k, v] : fields.items()) quoted[GetField(k)] = v;
  fields = std::move(quoted);
  return fields;
}

// Does for sort keys what filterProject does for a projection: unknown columns go for a record
// type, and names are quoted otherwise.
std::map<std::string, std::int64_t>& gormdb::filterSort(const Model& a,
                                                        std::map<std::string, std::int64_t>& fields) const {
  if (a.Type != nullptr) {
    const std::vector<std::string> columns = GetColumns(*a.Type);
    std::erase_if(fields, [&](const auto& e) { return std::find(columns.begin(), columns.end(), e.first) == columns.end(); });
    return fields;
  }
  std::map<std::string, std::int64_t> quoted;
  for (const auto& [k, v] : fields) quoted[GetField(k)] = v;
  fields = std::move(quoted);
  return fields;
}

// Carries the finished query option into the statement. It reads Project, built and Sort, which
// groupFields and groupBy fill, so it has to run after them. An empty projection leaves Selects as
// it was.
void gormdb::queryOptionPage(Statement& db, QueryOption& query) const {
  if (query.Project.is_object() && !query.Project.empty()) {
    db.Selects.clear();
    for (const auto& [key, value] : query.Project.items()) {
      // Items the grouping built are whole expressions; quoting one such as sum(`price`) AS
      // "total" would turn it into a single column name.
      db.Selects.push_back(query.built.count(key) > 0 ? key : GetField(key));
    }
  }
  // Keys within one map come out in alphabetical order; where precedence matters, Sorts keeps the
  // order of its maps. Directions other than 1 and -1 add nothing.
  auto order = [&](const std::map<std::string, std::int64_t>& sort) {
    for (const auto& [key, direction] : sort) {
      if (direction == 1) db.Orders.push_back(GetField(key) + " asc");
      if (direction == -1) db.Orders.push_back(GetField(key) + " desc");
    }
  };
  order(query.Sort);
  for (const auto& sort : query.Sorts) order(sort);
  // A negative skip also discards the limit, and without a valid limit the skip is not used. Skip
  // 20 with limit 10 sets OffsetRows to 20 and LimitRows to 10.
  if (query.Skip && *query.Skip < 0) return;
  if (!query.Limit || *query.Limit < 0) return;
  db.LimitRows = *query.Limit;
  if (query.Skip) db.OffsetRows = *query.Skip;
}

// Replaces the projection with the aggregates of GroupFields. Call it before groupBy, which adds
// to Project; the reset here would drop the items groupBy put in.
void gormdb::groupFields(QueryOption& query, bool typed) const {
  if (!query.GroupFields.is_object() || query.GroupFields.empty()) return;
  query.Project = json::Value::object();
  const std::string& d = db_.Dialector();
  auto add = [&](const std::string& item) {
    query.Project[item] = 1;
    query.built.insert(item);
  };
  for (const auto& [name, definition] : query.GroupFields.items()) {
    if (!definition.is_object()) continue;
    const std::string as = " AS " + DoubleQuote(name);
    for (const auto& [op, operand] : definition.items()) {
      const char* agg = Aggregate(op);
      if (agg == nullptr) continue;
      if (operand.is_string()) {
        // On mysql, {"total": {"$sum": "$price"}} gives sum(`price`) AS "total".
        add(std::string(agg) + "(" + QuoteIdentifier(d, NoDollar(operand.get<std::string>())) + ")" + as);
      } else if (const auto number = Number(operand, typed)) {
        add(std::string(agg) + "(" + *number + ")" + as);
      } else if (operand.is_object()) {
        // An aggregate nested in another is written by its inner operator alone; the outer one
        // just has to be a known aggregate.
        for (const auto& [op2, value] : operand.items()) {
          const char* agg2 = Aggregate(op2);
          if (agg2 == nullptr) continue;
          if (const auto n = Number(value, typed)) {
            add(std::string(agg2) + "(" + *n + ")" + as);
          } else if (value.is_string()) {
            add(std::string(agg2) + "(" + GetField(value.get<std::string>()) + ")" + as);
          }
        }
      }
    }
  }
  query.projection = query.Project;
}

// Adds the group keys to the statement and to the projection, keeping what Project already holds.
// Definitions it cannot translate are skipped without an error.
void gormdb::groupBy(Statement& db, QueryOption& query, bool typed) const {
  if (!query.GroupBy.is_object() || query.GroupBy.empty()) return;
  if (!query.Project.is_object()) query.Project = json::Value::object();
  const std::string& d = db_.Dialector();
  auto add = [&](const std::string& item) {
    query.Project[item] = 1;
    query.built.insert(item);
  };
  for (const auto& [group, definition] : query.GroupBy.items()) {
    const std::string name = GetField(group);
    if (definition.is_string()) {
      const std::string s = definition.get<std::string>();
      // With {"day": "$created"} the query groups by the column created and selects it as day. An
      // empty string means the key is itself the column.
      if (!s.empty()) {
        const std::string c = GetField(NoDollar(s));
        db.Groups.push_back(c);
        add(c + " AS " + name);
      } else {
        db.Groups.push_back(name);
        add(name);
      }
      continue;
    }
    if (!definition.is_object()) continue;
    for (const auto& [op, v] : definition.items()) {
      std::optional<Formats> f;
      std::string field;
      // Operators such as $month are taken for record types alone; for other tables they leave f
      // empty and the check below skips them.
      if (const auto part = DatePart(op); part && typed && v.is_string()) {
        f = part;
        field = NoDollar(v.get<std::string>());
      } else if (op == "$dateToString" && v.is_object()) {
        GroupDateToString date;
        try {
          json::FromValue(v, date);
        } catch (const std::exception&) {
          // A $dateToString operand that does not fit the structure drops this operator, not the
          // whole query.
          continue;
        }
        f = DateToString(date.Format, typed);
        field = NoDollar(date.Date);
      }
      if (!f || field.empty()) continue;
      const std::string column = GetField(field);
      std::string item;
      if (d == "postgres") {
        item = "to_char(" + column + (typed ? "" : "::DATE") + ",'" + f->postgres + "') AS " + name;
      } else if (d == "mysql") {
        // For a record type, {"m": {"$month": "$created"}} gives DATE_FORMAT(`created`,'%m') AS
        // `m` on mysql.
        item = "DATE_FORMAT(" + column + ",'" + f->mysql + "') AS " + name;
      } else if (d == "sqlite") {
        item = std::string("strftime('") + f->sqlite + "'," + column + ") AS " + name;
      } else {
        continue;
      }
      // Grouping goes by the alias, so rows whose dates format to the same text fall into one
      // group.
      db.Groups.push_back(name);
      add(item);
      // Without a sort of the caller's in Sort, the first date group orders the result ascending.
      // That entry fills Sort, so later date groups add none.
      if (typed && query.Sort.empty()) query.Sort[group] = 1;
    }
  }
  query.projection = query.Project;
}

}  // namespace service::gormdb
