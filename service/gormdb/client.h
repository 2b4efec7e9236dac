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

#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/gormdb/schema.h"

namespace service::gormdb {

// One column as the server describes it.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;  // e.g. "varchar(24)" on MySQL, "character varying" on PostgreSQL
  bool Nullable = true;
  std::string Default;  // the server's text; empty for none
};

class SimpleClient {
 public:
  virtual ~SimpleClient() = default;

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

class Client : public SimpleClient {};

}  // namespace service::gormdb
