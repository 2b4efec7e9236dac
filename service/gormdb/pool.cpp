/*
 * Passes the dial function to the shared pool and lets Alive decide on reuse.
 */
#include "service/gormdb/pool.h"

#include <utility>

namespace service::gormdb {

Pool::Pool(Dial dial)
    : util::pool::Pool<Conn>(
          std::move(dial),
          {.closed_error = "sql: database is closed", .reuse = [](Conn& conn) { return conn.Alive(); }}) {}

}  // namespace service::gormdb
