// The SQL client on MySQL or PostgreSQL: `NewDB` builds it from the `Gorm`
// section; the dialect rules (table names, quoting, time columns); the
// mapping of server errors to business codes; and the schema operations that
// keep per-project storage in shape.
//
// Threads: a `gormdb` is shared by all threads without a lock of its own; see
// client.h and handle.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "service/errors/response_error.h"
#include "service/gormdb/client.h"
#include "service/gormdb/config.h"
#include "service/gormdb/handle.h"
#include "service/gormdb/schema.h"
#include "service/gormdb/statement.h"
#include "service/util/timex/timex.h"

namespace service::gormdb {

// Classification results and declared errors, recognised with errors::Is.
inline const std::runtime_error ErrDBNotExist{"db not exist"};
inline const std::runtime_error ErrTableNotExist{"table not exist"};
inline const std::runtime_error ErrUnknownColumn{"Unknown column"};
inline const std::runtime_error ErrCachePlan{"cached plan must not change result type"};
inline const std::runtime_error ErrLackColumn{"does not exist"};
inline const std::runtime_error ErrDBNil{"数据库为空"};
inline const std::runtime_error ErrNotArray{"格式非数组"};
inline const std::runtime_error ErrElementNotMap{"格式数组元素非对象"};
inline const std::runtime_error ErrOrder{"排序字段值格式不正确"};
inline const errors::ResponseError& ErrBadRequest = errors::ErrBadRequest;

// Business codes of mapped server errors.
inline constexpr int kCodeTableNotExist = 100030008;
inline constexpr int kCodeColumnNotExist = 100030007;
inline constexpr int kCodeDBNotExist = 100030009;
inline constexpr int kCodeSQL = 100030001;

// The connection settings `New` takes.
struct Config {
  bool Debug = false;
  std::int64_t LogLevel = 0;
  std::string DBType;
  std::string DSN;
  std::int64_t MaxLifetime = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  std::string Server;  // host:port, for the lines that say it is unreachable
};

// Opens the database and tests it (ping), then applies the pool settings.
// The handle's pool closes when the last copy of the handle goes. Throws
// "初始化数据库错误:<cause>" when the open fails, "数据库ping错误:<cause>" when
// the ping does (errors::WrapError, the cause kept).
Handle New(const Config& c);

// Dialect rules, by the handle's dialect name.
std::string GetTableName(std::string_view dialect, std::string_view projectID, std::string_view table);
std::string GetField(std::string_view dialect, std::string_view field);
std::string GetFieldByValue(std::string_view dialect, std::string_view field, bool is_time);
// The name always enclosed as one identifier of the dialect, embedded quote
// characters doubled (never taken as already quoted).
std::string QuoteIdentifier(std::string_view dialect, std::string_view name);
// The table of a project as it enters SQL: project and table quoted apart
// ("p"."t"; on SQLite the table alone).
std::string TableRef(std::string_view dialect, std::string_view projectID, std::string_view table);

namespace detail {
template <class V>
constexpr bool IsTime() {
  using T = std::remove_cv_t<std::remove_pointer_t<std::remove_cv_t<V>>>;
  return ::service::gormdb::detail::IsTimePoint<T>::value;
}
}  // namespace detail

// A function from a statement to the same statement, changed.
using Scope = std::function<Statement&(Statement&)>;

// Data operations, by what they run (see client.h for their arguments):
// - single statements (Find, FindCount, FindMany, Create, DeleteByID,
//   DeleteFilter, Update*, Replace*, FindManyTable) throw the mapped error;
// - FindByID, UpdateByID, UpdateModel, ReplaceByID, ReplaceModel, Count,
//   FindFilter, FindFilterTable, UpdateFilter, ReplaceFilter and
//   FindManyWithType classify a failure: where the project's database or
//   table is missing the first five fail with 100030002 "资源不存在" (the
//   mapped failure as cause) and the others return 0; a missing column (or
//   "does not exist" in the text) migrates the table with the repair value
//   and runs the statement once more; a stale cached plan runs it once more.
//   Any other failure is rethrown as it was thrown.
// - Save creates the missing database or schema, table or columns, then
//   inserts once more.
class gormdb : public Client {
 public:
  gormdb(Handle db, std::int64_t queryMaxLength, DBConfig cfg);
  ~gormdb() override;

  const Handle& DB() const { return db_; }

  std::string GetTableName(std::string_view projectID, std::string_view table) const;
  std::string GetField(std::string_view field) const override;
  template <class V>
  std::string GetFieldByValue(std::string_view field, const V&) const {
    return ::service::gormdb::GetFieldByValue(db_.Dialector(), field, detail::IsTime<V>());
  }
  template <class V>
  std::vector<std::string> GetColumns(const V& a) const {
    return ::service::gormdb::GetColumns(a);
  }

  // The mapped error: a ResponseError of status 400 with the business code
  // of the server error and the server error as cause; none for none.
  errors::Error resError(const errors::Error& err) const;
  bool CheckDBErr(const std::string& dbName, const std::exception& err) const;
  bool CheckTableErr(const std::exception& err) const;
  bool CheckColumnErr(const std::exception& err) const;
  bool CheckCacheErr(const std::exception& err) const;
  errors::Error CheckErr(const std::string& dbName, const errors::Error& err) const override;
  // Creates the database or schema when err says it is missing; returns the
  // failure of that, else none.
  errors::Error CreateDBOnErr(const std::string& dbName, const errors::Error& err);

  void CreateDB(const std::string& dbName) override;
  void DropDB(const std::string& dbName) override;
  void CreateDatabaseWithMySQL(const std::string& dbName);
  void DropDatabaseWithMysql(const std::string& dbName);
  void CreateSchemaWithPostgres(const std::string& schemaName);
  void DropSchemaWithPostgres(const std::string& schemaName);

  void DropTable(const std::string& dbName, const std::string& tableName) override;
  void DropColumn(const std::string& dbName, const std::string& tableName, const std::string& field) override;
  std::vector<ColumnType> GetColumnTypes(const std::string& dbName, const std::string& tableName) override;
  void CreateTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                   const Model& e) override;
  void CreateSchemaTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                         const Model& e);
  void CreateEntityTable(const context::Context& ctx, const std::string& dbName, const Model& en);
  void CreateEntitySchemaTable(const context::Context& ctx, const std::string& dbName, const Model& e);
  void UpdateTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                   const Model& e) override;
  // Repairs after a failed statement; returns ErrUnknownColumn after a
  // column repair (run the statement again), a repair's failure, none after
  // creating storage, or err itself when it says nothing missing.
  errors::Error CheckErrAndCreate(const context::Context& ctx, const std::string& dbName,
                                  const std::string& tableName, const Model& en, const errors::Error& err);
  errors::Error CheckSchemaErrAndCreate(const context::Context& ctx, const std::string& dbName,
                                        const std::string& tableName, const Model& e, const errors::Error& err);

  bool HasTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName) const;

  // --- data operations ---------------------------------------------------------
  std::int64_t Create(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                      Data result) override;
  void DeleteByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                  const json::Value& id) override;
  std::int64_t DeleteFilter(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            QueryOption query) override;
  void Find(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
            const json::Value& id, Data result) override;
  std::int64_t FindCount(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                         QueryOption filter) override;
  std::int64_t FindMany(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                        QueryOption query, Data result) override;
  std::int64_t Replace(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                       const json::Value& id, Data item) override;
  std::int64_t ReplaceMany(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                           QueryOption query, Data item) override;
  std::int64_t ReplaceOne(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          Data item) override;
  std::int64_t Update(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                      const json::Value& id, Data item) override;
  std::int64_t UpdateMany(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          QueryOption query, Data item) override;
  std::int64_t UpdateOne(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                         Data item) override;

  std::int64_t Count(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                     QueryOption filter, const Model& dataType) override;
  void FindByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                const json::Value& id, Data result) override;
  std::int64_t FindFilter(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          QueryOption query, Data result) override;
  std::int64_t FindFilterTable(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                               QueryOption query, Data result, const ColumnTypes& excelColNameTypeExtMap) override;
  std::int64_t ReplaceByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                           const json::Value& id, Data item) override;
  std::int64_t ReplaceFilter(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                             QueryOption query, Data item) override;
  std::int64_t ReplaceModel(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            Data item) override;
  std::int64_t Save(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                    Data result) override;
  using Client::Transaction;
  void Transaction(const context::Context& ctx, const std::function<void(SimpleClient&)>& fc) override;
  std::int64_t UpdateByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          const json::Value& id, Data item) override;
  std::int64_t UpdateFilter(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            QueryOption query, Data item) override;
  std::int64_t UpdateModel(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                           Data item) override;

  std::int64_t FindManyTable(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                             QueryOption query, Data result, const ColumnTypes& excelColNameTypeExtMap);
  std::int64_t FindManyWithType(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                                QueryOption query, const Model& dataType, Data result);
  // The rows the condition `query` ("?" for each of args) selects; the
  // server's failure unmapped.
  void FindWhere(const context::Context& ctx, const std::string& projectId, const std::string& tableId, Data result,
                 const std::string& query, const std::vector<json::Value>& args);
  std::int64_t CountWhere(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          const std::string& query, const std::vector<json::Value>& args);
  // The filter scope (filter, grouped fields, grouping) and the page scope
  // (select list, order, paging) of a typed read.
  Scope QueryOptionScope(QueryOption& query);
  Scope QueryPageScope(QueryOption& query);

  // --- translation of a query option -------------------------------------------
  // A fresh statement of the handle's dialect; strict for write filters.
  Statement NewStatement(bool strict = false) const { return Statement(db_.Dialector(), strict); }
  void queryOptionFilter(Statement& db, QueryOption& query);
  void queryOptionFilterTable(Statement& db, QueryOption& query, const ColumnTypes& excelColNameTypeExtMap);
  void queryFilter(Statement& tx, QueryOption& query);
  void queryFilterTable(Statement& db, QueryOption& query, const ColumnTypes& excelColNameTypeExtMap);
  // `operator` and `or` are keywords.
  void operator_(Statement& tx, const std::string& field, const std::string& key, const json::Value& val);
  Statement or_(const Statement& tx, const json::Value& filterVal);
  Statement where(const Statement& tx, const json::Value& filterVal);
  std::string JsonFilter(std::string_view field) const;
  std::string GetFieldByValue(std::string_view field, const json::Value& v) const;

  // --- projection, sort, paging, grouping --------------------------------------
  // The record type of a keeps its columns; generic rows get quoted keys.
  json::Value& filterProject(const Model& a, json::Value& fields) const;
  std::map<std::string, std::int64_t>& filterSort(const Model& a, std::map<std::string, std::int64_t>& fields) const;
  void queryOptionPage(Statement& db, QueryOption& query) const;

  // The clock relative times in filters are resolved against, and that
  // gives inserts their automatic times; set before the client is shared.
  void SetClock(util::timex::Clock clock) { clock_ = std::move(clock); }

 private:
  // The group of "$or" (alternatives) or "$and": each map element of a list
  // a sub-group, a map the ORM map condition.
  Statement group(const Statement& tx, const json::Value& filterVal, bool alternatives);
  // The grouped fields and the grouping of a read; typed: of a record type.
  void groupFields(QueryOption& query, bool typed) const;
  void groupBy(Statement& db, QueryOption& query, bool typed) const;
  std::string Table(const std::string& projectId, const std::string& tableId) const;
  void Read(const context::Context& ctx, const std::string& sql, const std::vector<Param>& params, const Data& result);
  std::int64_t CountOf(const context::Context& ctx, const std::string& table, Statement& stmt, QueryOption& query);
  std::int64_t UpdateWhere(const context::Context& ctx, const std::string& table, Statement& where, const Data& item);
  std::int64_t SaveWhere(const context::Context& ctx, const std::string& table, Statement& where, const Data& item);
  std::int64_t Insert(const context::Context& ctx, const std::string& table, const Data& rows, bool upsert);
  // Adds the conditions on the key item carries; false when it carries none.
  bool KeyCondition(Statement& where, const Data& item) const;
  // The repair rule around run; missing: what a missing database or table
  // gives (true: 100030002).
  std::int64_t Repair(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                      const Model& repair, bool missingFails, bool columnOnly,
                      const std::function<std::int64_t()>& run);

  // Creates the table, or adds what it lacks; throws the server error as it came.
  void Migrate(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
               const Schema& type);
  [[noreturn]] void ThrowMapped() const;

  Handle db_;
  std::int64_t queryMaxLength_;
  DBConfig cfg_;
  util::timex::Clock clock_ = util::timex::SystemClock();
};

// Builds the client from the `Gorm` section. Throws "未知数据库类型" with the
// value and the choices for a DBType other than "mysql", "postgres" and
// "sqlite3" (exactly), or what New throws.
std::unique_ptr<gormdb> NewDB(const DBConfig& cfg);

}  // namespace service::gormdb
