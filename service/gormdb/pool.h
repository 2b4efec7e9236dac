// The connection pool of the SQL client: the shared pool with the SQL
// client's rules. It keeps at most MaxIdleConns idle connections (2 before
// the first call), lends at most MaxOpenConns at once, retires connections
// older than MaxLifetime and waits for a free one until the context ends; a
// new one is dialled under the caller's context as well. A
// connection that failed, or an idle one the server closed meanwhile (a
// restart), is dropped and never lent again, so calls succeed again once the
// server is back.
//
// Threads: a Pool is shared by all threads; a lent connection belongs to the
// one thread that holds its Lease.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "service/gormdb/driver.h"
#include "service/util/pool/pool.h"

namespace service::gormdb {

class Pool : public util::pool::Pool<Conn> {
 public:
  // Opens a connection under the context of the call that needs it.
  using Dial = std::function<std::unique_ptr<Conn>(const context::Context&)>;
  // A closed pool's Get throws "sql: database is closed".
  explicit Pool(Dial dial);

  // 0 or less: none kept.
  void SetMaxIdleConns(int n) { SetMaxIdle(n); }
  // 0 or less: no limit.
  void SetMaxOpenConns(int n) { SetMaxOpen(n); }
  // 0 or less: no limit.
  void SetConnMaxLifetime(std::chrono::seconds d) { SetMaxLifetime(d); }
};

}  // namespace service::gormdb
