// The database handle the SQL client runs its statements on: the pool and
// the dialect, or one transaction's connection. Cheap to copy; copies share
// the pool.
//
// Threads: a pool handle is safe for concurrent use, each statement runs on
// a connection lent for that statement alone. A transaction's handle belongs
// to the callback it is handed to.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/gormdb/driver.h"
#include "service/gormdb/pool.h"

namespace service::gormdb {

// How statements are logged: 1 silent, 2 failures, 3 also slow statements
// (200 ms and more), 4 every statement; Debug logs every statement too.
// Values bound to a statement are never logged.
// A failed statement is written at most once a second for each statement
// text (a client can repeat one at any rate), and a statement that could not
// reach the server only once for the outage, with the server named (Server,
// its address), until a statement gets through again.
struct StatementLog {
  std::int64_t LogLevel = 3;
  bool Debug = false;
  std::string Server;
};

// A write whose answer never came while it was on the server (a statement
// outside a transaction, or a COMMIT): its context cut it, or its connection
// was lost once it went out. The server may have applied it, or may still.
// Its text is the context's, or the client library's.
class OutcomeUnknown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whom a server's refusal of a write concerns. Record: the write itself (a
// constraint, a value its column cannot take, its table or column missing),
// so the same write fails again. Server: the server's state (read-only,
// shutting down, out of space or connections, a deadlock or serialization
// failure, a cancel), so the same write may succeed later, as after an
// outage. None: no server answered with a refusal (no connection, a cut
// answer, the deadline). Wrapped errors are classified by their cause.
enum class Refusal { None, Record, Server };
Refusal RefusalOf(const std::exception& e);

class Handle {
 public:
  Handle() = default;
  Handle(std::string dialect, std::shared_ptr<Pool> pool, StatementLog log);

  // "mysql", "postgres" or "sqlite".
  const std::string& Dialector() const { return dialect_; }

  // Runs one statement ("?" for each value); returns the rows affected.
  // Server errors are thrown as PostgresError / MySQLError. A context that is
  // done fails the call before it starts ("context canceled", "context
  // deadline exceeded"); one that ends while the statement runs interrupts it
  // and the call fails with the same text, as OutcomeUnknown outside a
  // transaction (whether the server had applied a write by then is not
  // known). A connection lost under the statement fails it as
  // OutcomeUnknown outside a transaction too, as ConnectionLost inside one.
  std::int64_t Exec(const context::Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) const;
  Rows Query(const context::Context& ctx, std::string_view sql, const std::vector<Param>& params = {}) const;
  void Ping(const context::Context& ctx) const;

  // Runs fn inside one transaction on one connection: commits when fn
  // returns, rolls back when it throws (and rethrows). BEGIN goes out with
  // the transaction's first statement, under ctx and that statement's
  // context together (a transaction without a statement sends nothing).
  // A COMMIT whose context cuts it or whose connection is lost under it
  // fails with OutcomeUnknown. A transaction in which anything was cut by
  // its deadline (BEGIN, a statement, COMMIT), whose connection was lost, or
  // whose context ended, is not rolled back but shut: its connection is in
  // an unknown state, and the server rolls back what was not committed.
  // BEGIN, COMMIT and ROLLBACK wait at most one dial timeout when neither
  // ctx nor (for BEGIN) the statement gives a deadline.
  void Transaction(const context::Context& ctx, const std::function<void(const Handle&)>& fn) const;
  bool InTransaction() const { return tx_ != nullptr; }

  const std::shared_ptr<Pool>& ConnPool() const { return pool_; }

 private:
  struct Tx;

  template <class R>
  R Run(const context::Context& ctx, std::string_view sql, const std::function<R(Conn&)>& fn) const;
  // The transaction's connection for a statement under ctx, BEGIN sent first
  // when it is the first.
  Conn& Begun(const context::Context& ctx) const;
  // The statement log's line of a statement that ended (failure: how).
  void Log(std::chrono::steady_clock::duration took, std::string_view sql, std::int64_t rows,
           const std::exception* failure) const;

  std::string dialect_;
  std::shared_ptr<Pool> pool_;
  Tx* tx_ = nullptr;  // the transaction this handle runs in
  StatementLog log_;
  struct Outage;
  std::shared_ptr<Outage> outage_;  // shared by the copies
};

}  // namespace service::gormdb
