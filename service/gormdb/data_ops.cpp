// The data operations on a project's table and their repair rules.
#include <algorithm>
#include <map>

#include "service/gormdb/gormdb.h"

namespace service::gormdb {

namespace {

// Thrown as a runtime_error when an update or delete would run with no condition. The throws sit
// inside the callers' try blocks, so the message passes through ThrowMapped like a server error.
constexpr const char* kNoConditions = "WHERE conditions required";
// Both servers take at most 65535 values in one statement.
constexpr std::size_t kMaxValues = 60000;

bool Contains(const std::exception& e, std::string_view part) {
  return std::string_view(e.what()).find(part) != std::string_view::npos;
}

// An option that was not set counts as false.
bool Flag(const std::optional<bool>& b) { return b.value_or(false); }

// Null, an array and an empty object all give false, so callers may iterate items() after a true
// result.
bool HasEntries(const json::Value& v) { return v.is_object() && !v.empty(); }

}  // namespace

std::string gormdb::Table(const std::string& projectId, const std::string& tableId) const {
  return TableRef(db_.Dialector(), projectId, tableId);
}

void gormdb::Read(const context::Context& ctx, const std::string& sql, const std::vector<Param>& params,
                  const Data& result) {
  result.Assign(db_.Query(ctx, sql, params));
}

std::int64_t gormdb::CountOf(const context::Context& ctx, const std::string& table, Statement& stmt,
                             QueryOption& query) {
  // Works on a copy, because a grouped query gets the page options applied below and the caller
  // still needs its statement unpaged.
  Statement counting = stmt;
  if (!counting.Groups.empty() && counting.Selects.empty()) {
    QueryOption q = query;
    // Both sort fields are cleared on a copy of the options before queryOptionPage runs, so the
    // caller's ordering stays intact for the later read and does not enter the count.
    q.Sort.clear();
    q.Sorts.clear();
    queryOptionPage(counting, q);
  }
  const Rows rows = db_.Query(ctx, counting.CountSQL(table), counting.ConditionValues());
  // No row, an empty row or a NULL cell counts as 0.
  if (rows.Values.empty() || rows.Values[0].empty() || !rows.Values[0][0]) return 0;
  return detail::ReadInt(*rows.Values[0][0]);
}

// --- single statements --------------------------------------------------------------

void gormdb::Find(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                  const json::Value& id, Data result) {
  Statement where = NewStatement();
  where.Where(GetField("id") + " = ?", {id});
  // The condition is built before the try, so an error raised while building it leaves unmapped;
  // errors from the read go through ThrowMapped.
  try {
    Read(ctx, where.SelectSQL(Table(projectId, tableId)), where.ConditionValues(), result);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::FindCount(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                               QueryOption filter) {
  Statement stmt = NewStatement();
  queryOptionFilter(stmt, filter);
  try {
    return CountOf(ctx, Table(projectId, tableId), stmt, filter);
  } catch (const std::exception&) {
    // ThrowMapped has to throw: no return follows it. It is called inside the handler, where the
    // exception being mapped is still the current one.
    ThrowMapped();
  }
}

namespace {
// The working projection: the entries of Project whose key is not empty.
void WorkingProjection(QueryOption& query) {
  // Both projection and Project end up with the same filtered object: {"": 1, "a": 1} becomes
  // {"a": 1}. A Project that is not an object becomes an empty object. The copy into projection
  // has to come before the move into Project.
  json::Value projection = json::Value::object();
  if (query.Project.is_object()) {
    for (const auto& [k, v] : query.Project.items()) {
      if (!k.empty()) projection[k] = v;
    }
  }
  query.projection = projection;
  query.Project = std::move(projection);
}
}  // namespace

// Returns a count only if WithCount or WithoutBody is set; otherwise it returns 0 even when rows
// were read. The query is taken by value because it is rewritten here, which lets a repeated run
// start again from the caller's untouched options.
std::int64_t gormdb::FindMany(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                              QueryOption query, Data result) {
  WorkingProjection(query);
  // Without grouping, the projection and sorts are filtered against the result's model. A grouped
  // query keeps its names as given.
  if (!HasEntries(query.GroupBy)) {
    const Model& model = result.ModelOf();
    filterProject(model, query.Project);
    // Copied again, since filterProject has just changed Project and the two fields must agree.
    query.projection = query.Project;
    filterSort(model, query.Sort);
    for (auto& sort : query.Sorts) filterSort(model, sort);
  }
  Statement stmt = NewStatement();
  queryOptionFilter(stmt, query);
  const std::string table = Table(projectId, tableId);
  try {
    // Leaves before Distinct is applied and before any row is read, so the count ignores Distinct.
    if (Flag(query.WithoutBody)) return CountOf(ctx, table, stmt, query);
    if (HasEntries(query.Distinct)) {
      stmt.DistinctSelect = true;
      // Just the keys of Distinct matter here; their values are not read.
      for (const auto& [key, value] : query.Distinct.items()) stmt.Selects.push_back(GetField(key));
    }
    std::int64_t count = 0;
    if (Flag(query.WithCount)) {
      // The total is taken from a copy with the distinct selection removed, so it counts matching
      // rows, not distinct values.
      Statement counting = stmt;
      counting.DistinctSelect = false;
      counting.Selects.clear();
      count = CountOf(ctx, table, counting, query);
    }
    // Paging comes after the count; applied earlier, the page limits would be part of the counted
    // statement.
    queryOptionPage(stmt, query);
    Read(ctx, stmt.SelectSQL(table), stmt.ConditionValues(), result);
    return count;
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

// Differs from FindMany in three ways: the filter is built with the column types passed in,
// projection and sorts are not checked against the result's model, and Distinct is not applied
// here.
std::int64_t gormdb::FindManyTable(const context::Context& ctx, const std::string& projectId,
                                   const std::string& tableId, QueryOption query, Data result,
                                   const ColumnTypes& excelColNameTypeExtMap) {
  WorkingProjection(query);
  Statement stmt = NewStatement();
  queryOptionFilterTable(stmt, query, excelColNameTypeExtMap);
  const std::string table = Table(projectId, tableId);
  try {
    if (Flag(query.WithoutBody)) return CountOf(ctx, table, stmt, query);
    std::int64_t count = 0;
    if (Flag(query.WithCount)) count = CountOf(ctx, table, stmt, query);
    queryOptionPage(stmt, query);
    Read(ctx, stmt.SelectSQL(table), stmt.ConditionValues(), result);
    return count;
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

// An empty query adds no condition, so the read covers the whole table. There is no mapping here:
// errors reach the caller as the database layer threw them.
void gormdb::FindWhere(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                       Data result, const std::string& query, const std::vector<json::Value>& args) {
  Statement where = NewStatement();
  if (!query.empty()) where.Where(query, std::vector<Arg>(args.begin(), args.end()));
  Read(ctx, where.SelectSQL(Table(projectId, tableId)), where.ConditionValues(), result);
}

// An empty query counts the whole table. Errors are not mapped, as in FindWhere.
std::int64_t gormdb::CountWhere(const context::Context& ctx, const std::string& projectId,
                                const std::string& tableId, const std::string& query,
                                const std::vector<json::Value>& args) {
  Statement where = NewStatement();
  if (!query.empty()) where.Where(query, std::vector<Arg>(args.begin(), args.end()));
  const Rows rows = db_.Query(ctx, where.CountSQL(Table(projectId, tableId)), where.ConditionValues());
  return rows.Values.empty() || !rows.Values[0][0] ? 0 : detail::ReadInt(*rows.Values[0][0]);
}

// The returned Scope holds a reference to query and a pointer to this object, so both must outlive
// it. Changes made to query before the Scope runs are seen by it.
Scope gormdb::QueryOptionScope(QueryOption& query) {
  return [this, &query](Statement& db) -> Statement& {
    queryOptionFilter(db, query);
    return db;
  };
}

// Has the same lifetime rule as QueryOptionScope. Filter and page are separate scopes, so a caller
// can count with the filter alone and page afterwards.
Scope gormdb::QueryPageScope(QueryOption& query) {
  return [this, &query](Statement& db) -> Statement& {
    queryOptionPage(db, query);
    return db;
  };
}

// Gathers the rows into one column list and a matrix of optional cells, then sends them in
// multi-row statements and returns the summed affected counts. Errors are left to the caller to
// map.
std::int64_t gormdb::Insert(const context::Context& ctx, const std::string& table, const Data& rows, bool upsert) {
  const std::size_t n = rows.Size();
  if (n == 0) return 0;
  const std::string& d = db_.Dialector();
  // Read once, so every automatic time filled in during this call has the same value, cut to
  // microseconds.
  const Param now = detail::TimeParam(d, std::chrono::time_point_cast<std::chrono::microseconds>(clock_()));
  // Columns in first-seen order; a cell a row lacks is the column's default.
  std::vector<std::string> columns;
  std::map<std::string, std::size_t> index;
  // A row's vector grows just as far as its last known column, so it can be shorter than columns.
  // For rows {a:1} and {b:2}, the columns are a and b, the first row holds one cell, and the
  // second holds an empty cell followed by 2.
  std::vector<std::vector<std::optional<Param>>> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (Data::Cell& cell : rows.Item(i, d)) {
      // If another row does carry a number, the column still exists and this row gets DEFAULT for
      // it.
      if (cell.autoIncrement && cell.zero) continue;  // the server numbers it
      // The current size is the index a new column will get; for a known column emplace changes
      // nothing and returns the stored index.
      auto [it, added] = index.emplace(cell.column, columns.size());
      if (added) columns.push_back(cell.column);
      auto& row = values[i];
      if (row.size() <= it->second) row.resize(it->second + 1);
      row[it->second] = cell.autoTime && cell.zero ? now : std::move(cell.value);
    }
  }
  // Reached when no row has a cell to send, for example when the sole cell is an unset
  // auto-increment key. DEFAULT VALUES inserts a single row, so each row needs its own statement.
  if (columns.empty()) {
    std::int64_t affected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      affected += db_.Exec(ctx, "INSERT INTO " + table + (d == "mysql" ? " () VALUES ()" : " DEFAULT VALUES"));
    }
    return affected;
  }
  std::string head = "INSERT INTO " + table + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) head += (c > 0 ? "," : "") + QuoteIdentifier(d, columns[c]);
  head += ") VALUES ";
  std::string tail;
  if (upsert) {
    const std::vector<std::string> keys = rows.KeyColumns();
    std::vector<std::string> rest;
    for (const std::string& c : columns) {
      if (std::find(keys.begin(), keys.end(), c) == keys.end()) rest.push_back(c);
    }
    // MySQL names no conflict target: a clash on any unique key triggers the update. It reports 2
    // affected rows for a row changed this way, so the returned sum can exceed the number of rows.
    if (d == "mysql") {
      tail = " ON DUPLICATE KEY UPDATE ";
      // When all columns are keys there is nothing else to assign, but the clause needs at least
      // one assignment to be valid SQL.
      if (rest.empty()) rest.push_back(columns[0]);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string q = QuoteIdentifier(d, rest[i]);
        tail += (i > 0 ? "," : "") + q + "=VALUES(" + q + ")";
      }
    } else if (!keys.empty()) {
      // The other dialects need the conflict target spelled out. With columns id and name and key
      // id, the tail is, apart from quoting, ON CONFLICT (id) DO UPDATE SET name=EXCLUDED.name.
      // Without key columns the tail stays empty and a duplicate fails as in a plain insert.
      tail = " ON CONFLICT (";
      for (std::size_t i = 0; i < keys.size(); ++i) tail += (i > 0 ? "," : "") + QuoteIdentifier(d, keys[i]);
      tail += ")";
      // DO UPDATE SET with an empty list is not valid SQL; with nothing but keys the stored row is
      // kept.
      if (rest.empty()) {
        tail += " DO NOTHING";
      } else {
        tail += " DO UPDATE SET ";
        for (std::size_t i = 0; i < rest.size(); ++i) {
          const std::string q = QuoteIdentifier(d, rest[i]);
          tail += (i > 0 ? "," : "") + q + "=EXCLUDED." + q;
        }
      }
    }
  }
  // columns is not empty here, so the division is defined. Seven columns give 60000 / 7 = 8571
  // rows, or at most 59997 values. The minimum of 1 keeps the loop moving when there are more
  // columns than kMaxValues.
  const std::size_t per_statement = std::max<std::size_t>(1, kMaxValues / columns.size());
  std::int64_t affected = 0;
  for (std::size_t start = 0; start < n; start += per_statement) {
    const std::size_t end = std::min(n, start + per_statement);
    std::string sql = head;
    std::vector<Param> params;
    params.reserve((end - start) * columns.size());
    for (std::size_t i = start; i < end; ++i) {
      sql += i > start ? ",(" : "(";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) sql += ',';
        // The length is tested before the cell, since short rows have no entry for late columns.
        // Rows {a:1} and {b:2} become (?,DEFAULT),(DEFAULT,?), with parameters 1 and 2 in
        // placeholder order.
        if (c < values[i].size() && values[i][c]) {
          sql += '?';
          params.push_back(std::move(*values[i][c]));
        } else {
          sql += "DEFAULT";
        }
      }
      sql += ')';
    }
    sql += tail;
    affected += db_.Exec(ctx, sql, params);
  }
  return affected;
}

// A plain insert: a duplicate key is an error, not an update. Save builds on this method and adds
// the repair.
std::int64_t gormdb::Create(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            Data result) {
  try {
    return Insert(ctx, Table(projectId, tableId), result, false);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

// Returns nothing, so a caller cannot tell whether a row had that id.
void gormdb::DeleteByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                        const json::Value& id) {
  Statement where = NewStatement();
  where.Where(GetField("id") + " = ?", {id});
  try {
    db_.Exec(ctx, "DELETE FROM " + Table(projectId, tableId) + where.WhereClause(), where.ConditionValues());
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::DeleteFilter(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, QueryOption query) {
  Statement where = NewStatement(true);
  queryOptionFilter(where, query);
  try {
    // With no conditions the DELETE would cover the whole table, so an empty filter is refused
    // before any SQL is sent.
    if (!where.HasConditions()) throw std::runtime_error(kNoConditions);
    return db_.Exec(ctx, "DELETE FROM " + Table(projectId, tableId) + where.WhereClause(), where.ConditionValues());
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

// Adds an equality for each non-zero primary cell of the first item and returns true only if the
// key is complete. For a key (a, b) with a=1 and b=0 the condition on a is still added, yet the
// result is false, so callers must not run the statement after false.
bool gormdb::KeyCondition(Statement& where, const Data& item) const {
  if (item.Size() == 0) return false;
  bool any = false;
  bool missing = false;
  for (const Data::Cell& cell : item.Item(0, db_.Dialector())) {
    if (!cell.primary) continue;
    if (cell.zero) {
      missing = true;
      continue;
    }
    where.WhereBound(QuoteIdentifier(db_.Dialector(), cell.column) + " = ?", cell.value);
    any = true;
  }
  return any && !missing;
}

// Callers must have put their conditions into where already. Returns 0 without sending anything
// when the item is empty or leaves no column to set.
std::int64_t gormdb::UpdateWhere(const context::Context& ctx, const std::string& table, Statement& where,
                                 const Data& item) {
  if (!where.HasConditions()) throw std::runtime_error(kNoConditions);
  if (item.Size() == 0) return 0;
  std::string set;
  std::vector<Param> params;
  const bool typed = item.Typed();
  for (Data::Cell& cell : item.Item(0, db_.Dialector())) {
    // A typed item cannot say which fields were meant, so keys and zero fields are left out: id 5,
    // name "x", age 0 sets just name. An item that is not typed, such as a map, writes every cell,
    // zeros included.
    if (typed && (cell.primary || cell.zero)) continue;
    set += (set.empty() ? "" : ",") + QuoteIdentifier(db_.Dialector(), cell.column) + " = ?";
    params.push_back(std::move(cell.value));
  }
  if (set.empty()) return 0;
  // Placeholders are positional and SET precedes WHERE, so the SET values must come first in
  // params.
  params.insert(params.end(), where.ConditionValues().begin(), where.ConditionValues().end());
  return db_.Exec(ctx, "UPDATE " + table + " SET " + set + where.WhereClause(), params);
}

// A list is upserted, an item without a complete key is inserted, and a keyed item is updated
// first and upserted if the update affects nothing. The conditions in where take part in the
// UPDATE alone.
std::int64_t gormdb::SaveWhere(const context::Context& ctx, const std::string& table, Statement& where,
                               const Data& item) {
  if (item.IsList()) return Insert(ctx, table, item, true);
  // KeyCondition adds to the conditions already in where, so the update must match both the
  // caller's id or filter and the item's own key.
  if (!KeyCondition(where, item)) return Insert(ctx, table, item, false);
  std::string set;
  std::vector<Param> params;
  for (Data::Cell& cell : item.Item(0, db_.Dialector())) {
    // A zero automatic time would overwrite the stored one with the epoch.
    if (cell.primary || (cell.autoTime && cell.zero)) continue;
    // Unlike UpdateWhere, zero values of ordinary columns are written even for a typed item,
    // because this replaces the row.
    set += (set.empty() ? "" : ",") + QuoteIdentifier(db_.Dialector(), cell.column) + " = ?";
    params.push_back(std::move(cell.value));
  }
  if (!set.empty()) {
    params.insert(params.end(), where.ConditionValues().begin(), where.ConditionValues().end());
    const std::int64_t affected = db_.Exec(ctx, "UPDATE " + table + " SET " + set + where.WhereClause(), params);
    // Zero affected rows can mean that the row is absent or, on MySQL, that it already held these
    // values. The upsert below handles both, where a plain insert would fail on the duplicate key.
    if (affected > 0) return affected;
  }
  return Insert(ctx, table, item, true);
}

std::int64_t gormdb::Update(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            const json::Value& id, Data item) {
  Statement where = NewStatement(true);
  where.Where(GetField("id") + " = ?", {id});
  try {
    return UpdateWhere(ctx, Table(projectId, tableId), where, item);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::UpdateOne(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                               Data item) {
  Statement where = NewStatement(true);
  // Must be checked by its result: a half-filled composite key leaves a condition in where, which
  // would satisfy the check in UpdateWhere and change every row sharing that part.
  const bool keyed = KeyCondition(where, item);
  try {
    if (!keyed) throw std::runtime_error(kNoConditions);
    return UpdateWhere(ctx, Table(projectId, tableId), where, item);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::UpdateMany(const context::Context& ctx, const std::string& projectId,
                                const std::string& tableId, QueryOption query, Data item) {
  Statement where = NewStatement(true);
  // Runs outside the try, so a refused filter reaches the caller with its own error and no
  // statement is sent.
  queryOptionFilter(where, query);
  try {
    return UpdateWhere(ctx, Table(projectId, tableId), where, item);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::Replace(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                             const json::Value& id, Data item) {
  Statement where = NewStatement(true);
  where.Where(GetField("id") + " = ?", {id});
  try {
    return SaveWhere(ctx, Table(projectId, tableId), where, item);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::ReplaceOne(const context::Context& ctx, const std::string& projectId,
                                const std::string& tableId, Data item) {
  // Starts without conditions; SaveWhere takes them from the item's key.
  Statement where = NewStatement(true);
  try {
    return SaveWhere(ctx, Table(projectId, tableId), where, item);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

std::int64_t gormdb::ReplaceMany(const context::Context& ctx, const std::string& projectId,
                                 const std::string& tableId, QueryOption query, Data item) {
  Statement where = NewStatement(true);
  queryOptionFilter(where, query);
  try {
    return SaveWhere(ctx, Table(projectId, tableId), where, item);
  } catch (const std::exception&) {
    ThrowMapped();
  }
}

// --- repair and retry -----------------------------------------------------------------

std::int64_t gormdb::Repair(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            const Model& repair, bool missingFails, bool columnOnly,
                            const std::function<std::int64_t()>& run) {
  // Runs the operation, and on failure classifies the error, repairs what it can and runs it once
  // more. missingFails chooses between an error and 0 when the database or table is missing;
  // columnOnly limits the retry to the unknown-column class. run must be repeatable, so the
  // lambdas passed in hand over copies of their query.
  try {
    return run();
  } catch (const std::exception&) {
    // Captured inside the handler, since CurrentError depends on the exception in flight.
    const errors::Error failure = errors::CurrentError();
    const errors::Error cls = CheckErr(projectId, failure);
    if (errors::Is(cls, ErrDBNotExist) || errors::Is(cls, ErrTableNotExist)) {
      // Operations on one given record report a missing resource; counts and filter operations
      // treat absent storage as no matching rows.
      if (missingFails) throw errors::WrapResponseWithField(failure, 400, "", 100030002, nullptr, "资源不存在");
      return 0;
    }
    // The text test also catches failures that carry the lacking-column message without being
    // classified as an unknown column.
    if (errors::Is(cls, ErrUnknownColumn) || (!columnOnly && Contains(*cls, ErrLackColumn.what()))) {
      UpdateTable(ctx, projectId, tableId, repair);
      // This second run is not covered by the try above, so its failure goes straight to the
      // caller and the repair cannot loop.
      return run();
    }
    // A stale cached plan needs no schema change; sending the statement again is enough.
    if (!columnOnly && errors::Is(cls, ErrCachePlan)) return run();
    // Rethrows the original exception with its type and mapped code, not the classification in
    // cls.
    throw;
  }
}

std::int64_t gormdb::Count(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                           QueryOption filter, const Model& dataType) {
  return Repair(ctx, projectId, tableId, dataType, false, false,
                [&] { return FindCount(ctx, projectId, tableId, filter); });
}

void gormdb::FindByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                      const json::Value& id, Data result) {
  Repair(ctx, projectId, tableId, result.ModelOf(), true, false, [&] {
    Find(ctx, projectId, tableId, id, result);
    // Find returns nothing, and Repair needs a number; the value is discarded.
    return std::int64_t{0};
  });
}

std::int64_t gormdb::FindFilter(const context::Context& ctx, const std::string& projectId,
                                const std::string& tableId, QueryOption query, Data result) {
  // query is passed by value on each run, so the rewriting in FindMany does not carry over into
  // the retry.
  return Repair(ctx, projectId, tableId, result.ModelOf(), false, false,
                [&] { return FindMany(ctx, projectId, tableId, query, result); });
}

std::int64_t gormdb::FindFilterTable(const context::Context& ctx, const std::string& projectId,
                                     const std::string& tableId, QueryOption query, Data result,
                                     const ColumnTypes& excelColNameTypeExtMap) {
  return Repair(ctx, projectId, tableId, result.ModelOf(), false, false,
                [&] { return FindManyTable(ctx, projectId, tableId, query, result, excelColNameTypeExtMap); });
}

std::int64_t gormdb::FindManyWithType(const context::Context& ctx, const std::string& projectId,
                                      const std::string& tableId, QueryOption query, const Model& dataType,
                                      Data result) {
  // Two repairs are nested. FindFilter first repairs against the result's model; if an unknown
  // column remains, this layer updates the table from dataType and calls FindFilter again. With
  // columnOnly set, a stale plan is not retried a second time here.
  return Repair(ctx, projectId, tableId, dataType, false, true,
                [&] { return FindFilter(ctx, projectId, tableId, query, result); });
}

std::int64_t gormdb::UpdateByID(const context::Context& ctx, const std::string& projectId,
                                const std::string& tableId, const json::Value& id, Data item) {
  return Repair(ctx, projectId, tableId, item.ModelOf(), true, false,
                [&] { return Update(ctx, projectId, tableId, id, item); });
}

std::int64_t gormdb::UpdateModel(const context::Context& ctx, const std::string& projectId,
                                 const std::string& tableId, Data item) {
  return Repair(ctx, projectId, tableId, item.ModelOf(), true, false,
                [&] { return UpdateOne(ctx, projectId, tableId, item); });
}

std::int64_t gormdb::UpdateFilter(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, QueryOption query, Data item) {
  // A missing table gives 0, the same answer as a filter that matches no row.
  return Repair(ctx, projectId, tableId, item.ModelOf(), false, false,
                [&] { return UpdateMany(ctx, projectId, tableId, query, item); });
}

std::int64_t gormdb::ReplaceByID(const context::Context& ctx, const std::string& projectId,
                                 const std::string& tableId, const json::Value& id, Data item) {
  return Repair(ctx, projectId, tableId, item.ModelOf(), true, false,
                [&] { return Replace(ctx, projectId, tableId, id, item); });
}

std::int64_t gormdb::ReplaceModel(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, Data item) {
  return Repair(ctx, projectId, tableId, item.ModelOf(), true, false,
                [&] { return ReplaceOne(ctx, projectId, tableId, item); });
}

std::int64_t gormdb::ReplaceFilter(const context::Context& ctx, const std::string& projectId,
                                   const std::string& tableId, QueryOption query, Data item) {
  return Repair(ctx, projectId, tableId, item.ModelOf(), false, false,
                [&] { return ReplaceMany(ctx, projectId, tableId, query, item); });
}

// Unlike Repair, this creates missing storage instead of reporting it, then repeats the insert
// once.
std::int64_t gormdb::Save(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          Data result) {
  try {
    return Create(ctx, projectId, tableId, result);
  } catch (const std::exception&) {
    const errors::Error cls = CheckErr(projectId, errors::CurrentError());
    const Model& model = result.ModelOf();
    if (errors::Is(cls, ErrDBNotExist)) {
      // The order matters: the table is created inside the database.
      CreateDB(projectId);
      CreateTable(ctx, projectId, tableId, model);
    } else if (errors::Is(cls, ErrTableNotExist)) {
      if (db_.Dialector() == "mysql") CreateDB(projectId);
      CreateTable(ctx, projectId, tableId, model);
    } else if (errors::Is(cls, ErrUnknownColumn) || Contains(*cls, ErrLackColumn.what())) {
      UpdateTable(ctx, projectId, tableId, model);
    } else if (!errors::Is(cls, ErrCachePlan)) {
      // Other failures are rethrown unchanged. A stale plan falls through without repair to the
      // second Create.
      throw;
    }
  }
  // Outside the try, so a second failure is thrown to the caller and no further repair is
  // attempted.
  return Create(ctx, projectId, tableId, result);
}

// fc must work through the client it receives, because this object's own statements go through db_
// and not the transaction handle. That client is a local of the callback, so a reference to it
// must not be kept after fc returns.
void gormdb::Transaction(const context::Context& ctx, const std::function<void(SimpleClient&)>& fc) {
  db_.Transaction(ctx, [&](const Handle& tx) {
    gormdb client(tx, queryMaxLength_, cfg_);
    // The constructor does not receive the clock; without this copy, automatic times inside a
    // transaction could come from a different clock than those outside.
    client.clock_ = clock_;
    fc(client);
  });
}

}  // namespace service::gormdb
