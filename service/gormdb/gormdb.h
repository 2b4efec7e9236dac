// The SQL client on MySQL or PostgreSQL: `NewDB` builds it from the `Gorm`
// section; the dialect rules (table names, quoting, time columns); the
// mapping of server errors to business codes; and the schema operations that
// keep per-project storage in shape.
//
// Threads: a `gormdb` is shared by all threads without a lock of its own; see
// client.h and handle.h.
#pragma once

#include <chrono>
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

 private:
  // Creates the table, or adds what it lacks; throws the server error as it came.
  void Migrate(const context::Context& ctx, const std::string& dbName, const std::string& tableName,
               const Schema& type);
  [[noreturn]] void ThrowMapped() const;

  Handle db_;
  std::int64_t queryMaxLength_;
  DBConfig cfg_;
};

// Builds the client from the `Gorm` section. Throws "未知数据库类型" for a
// DBType other than "mysql", "postgres" and "sqlite3" (exactly), or what New
// throws.
std::unique_ptr<gormdb> NewDB(const DBConfig& cfg);

}  // namespace service::gormdb
