// The SQL client settings: the `Gorm` section of the service configuration.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace service::gormdb {

// Connection settings for MySQL; every member ends up in the text that DSN builds.
struct MySQL {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  // Follows the question mark in the DSN as it stands; when empty, the DSN still ends in the
  // question mark.
  std::string Parameters;

  // "user:password@tcp(host:port)/dbname?parameters"
  std::string DSN() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MySQL, Host, "Host"), JSON_FIELD(MySQL, Port, "Port"),
                           JSON_FIELD(MySQL, User, "User"), JSON_FIELD(MySQL, Password, "Password"),
                           JSON_FIELD(MySQL, DBName, "DBName"), JSON_FIELD(MySQL, Parameters, "Parameters"));
  }
};

// Connection settings for PostgreSQL, written by DSN as keyword=value pairs. Distributed is the
// one member that stays out of that text.
struct Postgres {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  // Written after sslmode= even when empty, since DSN leaves no keyword out.
  std::string SSLMode;
  bool Distributed = false;  // read, no effect

  // "host=... port=... user=... dbname=... password=... sslmode=..."
  std::string DSN() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Postgres, Host, "Host"), JSON_FIELD(Postgres, Port, "Port"),
                           JSON_FIELD(Postgres, User, "User"), JSON_FIELD(Postgres, Password, "Password"),
                           JSON_FIELD(Postgres, DBName, "DBName"), JSON_FIELD(Postgres, SSLMode, "SSLMode"),
                           JSON_FIELD(Postgres, Distributed, "Distributed"));
  }
};

// For SQLite the path is the whole DSN, so there is nothing to format.
struct Sqlite3 {
  std::string Path;

  std::string DSN() const { return Path; }

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Sqlite3, Path, "Path")); }
};

// Holds the settings of all three databases side by side, with DBType naming the one meant. The
// numeric members start at 0 and the flags at false, which is what an unconfigured setting looks
// like to the code that reads them.
struct DBConfig {
  bool Debug = false;
  std::int64_t LogLevel = 0;  // 1 silent, 2 errors, 3 warnings, 4 every statement; 0 means 3
  std::string DBType;         // "mysql", "postgres" or "sqlite3", exactly
  std::int64_t MaxLifetime = 0;  // seconds
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  std::int64_t QueryMaxLength = 0;  // <= 0 means 1000
  // The type is qualified because the member has the same name: inside the class, plain MySQL
  // means the member once it is declared. The two members below follow the same rule.
  gormdb::MySQL MySQL;
  gormdb::Postgres Postgres;
  gormdb::Sqlite3 Sqlite3;

  // Ties each member to its key in the configuration; a new setting needs an entry here as well as
  // a member.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(DBConfig, Debug, "Debug"), JSON_FIELD(DBConfig, LogLevel, "LogLevel"),
        JSON_FIELD(DBConfig, DBType, "DBType"), JSON_FIELD(DBConfig, MaxLifetime, "MaxLifetime"),
        JSON_FIELD(DBConfig, MaxOpenConns, "MaxOpenConns"), JSON_FIELD(DBConfig, MaxIdleConns, "MaxIdleConns"),
        JSON_FIELD(DBConfig, TablePrefix, "TablePrefix"),
        JSON_FIELD(DBConfig, EnableAutoMigrate, "EnableAutoMigrate"),
        JSON_FIELD(DBConfig, QueryMaxLength, "QueryMaxLength"), JSON_FIELD(DBConfig, MySQL, "MySQL"),
        JSON_FIELD(DBConfig, Postgres, "Postgres"), JSON_FIELD(DBConfig, Sqlite3, "Sqlite3"));
  }
};

}  // namespace service::gormdb
