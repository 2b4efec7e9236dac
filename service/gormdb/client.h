// The SQL client interfaces: `Client` for every caller, `SimpleClient` for
// the client a transaction's callback gets. Per-project storage: on MySQL a
// database per project, on PostgreSQL a schema per project, both named by the
// project id; a table is addressed by project id and table id.
//
// Operations fail by throwing: data statements with the mapped
// errors::ResponseError (see gormdb.h), the drop and column-type operations
// with the server's error as it came. The base implementations have no
// database behind them and throw "sql: client has no database"; the real
// client is `gormdb` (gormdb.h).
//
// Threads: a `Client` is shared by all threads; every call borrows a pooled
// connection of its own and blocks its caller: call it from the worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/gormdb/data.h"
#include "service/gormdb/query_option.h"
#include "service/gormdb/schema.h"
#include "service/util/formatx/dynamic_time.h"

namespace service::gormdb {

// One column as the server describes it.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;  // e.g. "varchar(24)" on MySQL, "character varying" on PostgreSQL
  bool Nullable = true;
  std::string Default;  // the server's text; empty for none
};

using ColumnTypes = util::formatx::ColumnTypes;

// Data operations: `projectId` and `tableId` name the table; `id` is compared
// with the column "id"; `result` is what rows are read into (or, for Create
// and Save, what is inserted); `item` holds the new values (a record: its
// non-zero members for an update, every member for a replace; a map: its
// keys). Counts are rows affected, or rows selected for the counting reads.
// An update or delete that ends without any condition is refused (100030001).
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;

  virtual std::int64_t Create(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                              Data result);
  virtual void DeleteByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                          const json::Value& id);
  virtual std::int64_t DeleteFilter(const context::Context& ctx, const std::string& projectId,
                                    const std::string& tableId, QueryOption query);
  // No row is no error: a list comes back empty, a record unchanged.
  virtual void Find(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                    const json::Value& id, Data result);
  virtual std::int64_t FindCount(const context::Context& ctx, const std::string& projectId,
                                 const std::string& tableId, QueryOption filter);
  // The count when WithCount or WithoutBody is set, else 0.
  virtual std::int64_t FindMany(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                                QueryOption query, Data result);
  // Saves: every column of item is written; when no row matches, item is inserted.
  virtual std::int64_t Replace(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                               const json::Value& id, Data item);
  virtual std::int64_t ReplaceMany(const context::Context& ctx, const std::string& projectId,
                                   const std::string& tableId, QueryOption query, Data item);
  virtual std::int64_t ReplaceOne(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, Data item);
  virtual std::int64_t Update(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                              const json::Value& id, Data item);
  virtual std::int64_t UpdateMany(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, QueryOption query, Data item);
  // The row chosen by the key item carries.
  virtual std::int64_t UpdateOne(const context::Context& ctx, const std::string& projectId,
                                 const std::string& tableId, Data item);

  // The failure's class: ErrDBNotExist, ErrTableNotExist, ErrUnknownColumn,
  // ErrCachePlan, else err itself; none for none.
  virtual errors::Error CheckErr(const std::string& dbName, const errors::Error& err) const;
  // Creates the project's database (MySQL) or schema (PostgreSQL) unless it exists.
  virtual void CreateDB(const std::string& dbName);
  // Creates the table from the record type of e unless it exists.
  virtual void CreateTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                           const Model& e);
  virtual void DropColumn(const std::string& dbName, const std::string& tableName, const std::string& field);
  // Drops the project's database or schema (with everything in it) if it exists.
  virtual void DropDB(const std::string& dbName);
  virtual void DropTable(const std::string& dbName, const std::string& tableName);
  virtual std::vector<ColumnType> GetColumnTypes(const std::string& dbName, const std::string& tableName);
  // The column name quoted as an identifier of the dialect.
  virtual std::string GetField(std::string_view field) const;
  // Creates the table or adds the columns it lacks.
  virtual void UpdateTable(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
                           const Model& e);
};

// The operations below repair missing storage and run once more (see
// gormdb.h); by id and model they fail with 100030002 "资源不存在" where the
// project's storage is missing, by filter they find nothing there.
class Client : public SimpleClient {
 public:
  // dataType: the record type of the table, for repairs.
  virtual std::int64_t Count(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                             QueryOption filter, const Model& dataType);
  virtual void FindByID(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                        const json::Value& id, Data result);
  virtual std::int64_t FindFilter(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, QueryOption query, Data result);
  // A read of a platform table whose columns are described.
  virtual std::int64_t FindFilterTable(const context::Context& ctx, const std::string& projectId,
                                       const std::string& tableId, QueryOption query, Data result,
                                       const ColumnTypes& excelColNameTypeExtMap);
  virtual std::int64_t ReplaceByID(const context::Context& ctx, const std::string& projectId,
                                   const std::string& tableId, const json::Value& id, Data item);
  virtual std::int64_t ReplaceFilter(const context::Context& ctx, const std::string& projectId,
                                     const std::string& tableId, QueryOption query, Data item);
  virtual std::int64_t ReplaceModel(const context::Context& ctx, const std::string& projectId,
                                    const std::string& tableId, Data item);
  // Inserts, creating the database or schema, the table or columns first
  // when they are missing.
  virtual std::int64_t Save(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                            Data result);
  // Runs fc in one transaction: commits when it returns, rolls back and
  // rethrows when it throws. fc's client runs single statements without repair.
  // Without a context, BEGIN waits under fc's first statement's deadline,
  // and BEGIN, COMMIT and ROLLBACK at most one dial timeout where nothing
  // gives one.
  void Transaction(const std::function<void(SimpleClient&)>& fc) { Transaction(context::Background(), fc); }
  // The same with BEGIN, COMMIT and ROLLBACK under ctx too.
  virtual void Transaction(const context::Context& ctx, const std::function<void(SimpleClient&)>& fc);
  virtual std::int64_t UpdateByID(const context::Context& ctx, const std::string& projectId,
                                  const std::string& tableId, const json::Value& id, Data item);
  virtual std::int64_t UpdateFilter(const context::Context& ctx, const std::string& projectId,
                                    const std::string& tableId, QueryOption query, Data item);
  virtual std::int64_t UpdateModel(const context::Context& ctx, const std::string& projectId,
                                   const std::string& tableId, Data item);
};

}  // namespace service::gormdb
