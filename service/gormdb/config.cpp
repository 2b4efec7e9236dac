/*
 * Builds the MySQL and PostgreSQL connection strings from the settings, putting each field into
 * its fixed place exactly as configured.
 */
#include "service/gormdb/config.h"

#include "service/fmtx/fmtx.h"

namespace service::gormdb {

std::string MySQL::DSN() const {
  return fmtx::Sprintf("%s:%s@tcp(%s:%d)/%s?%s", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmtx::Sprintf("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", Host, Port, User, DBName,
                       Password, SSLMode);
}

}  // namespace service::gormdb
