// The thin layer over the two SQL client libraries (libpq, libmariadb): one
// connection, the values bound to its statements, the rows read back and
// the errors the servers report with their codes.
//
// Threads: a Conn belongs to the one thread that holds it (the pool lends
// it to one caller at a time). Errors and rows are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/context/context.h"

namespace service::gormdb {

// A bytes value: PostgreSQL takes it in its binary form, so every byte
// stays as it is; MySQL binds it like a text.
struct Bytes {
  std::string Data;
  bool operator==(const Bytes&) const = default;
};

// A value bound to one "?" of a statement.
using Param = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes>;

// What a result column holds, from the server's column type.
enum class ColumnKind { Text, Int, Float, Bool, Time, Bytes, Json };

// Rows read by a query, every value in the server's text form, bytes as
// they are (PostgreSQL's hex form of bytea decoded); a NULL is none.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<ColumnKind> Kinds;  // one per column
  std::vector<std::vector<std::optional<std::string>>> Values;
};

// An error the PostgreSQL server reported: its SQLSTATE in Code. The text is
// "<severity>: <message> (SQLSTATE <code>)".
class PostgresError : public std::runtime_error {
 public:
  PostgresError(std::string severity, std::string message, std::string code);
  std::string Severity;
  std::string Message;
  std::string Code;
};

// An error the MySQL server reported: its error number and SQLSTATE. The
// text is "Error <number> (<sqlstate>): <message>".
class MySQLError : public std::runtime_error {
 public:
  MySQLError(unsigned number, std::string sql_state, std::string message);
  unsigned Number = 0;
  std::string SQLState;
  std::string Message;
};

// The connection ended after a statement went out and before its answer
// was whole (the server ended it, the network, a read timeout): whether the
// server ran the statement is not known. Its text is the client library's.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a MySQL connection string "user:password@tcp(host:port)/dbname?k=v&..."
// holds ("unix(/path)" names a socket).
struct MySQLSettings {
  std::string User;
  std::string Password;
  std::string Net = "tcp";
  std::string Addr;  // host:port, or the socket path
  std::string DBName;
  std::vector<std::pair<std::string, std::string>> Params;
};

// Throws std::invalid_argument whose text never holds the password.
MySQLSettings ParseMySQLDSN(std::string_view dsn);

// One open connection. Statements use "?" for their parameters; a failure
// throws PostgresError / MySQLError for a server error, ConnectionLost for a
// connection that ended under the statement, else std::runtime_error; the
// connection failures mark it broken.
class Conn {
 public:
  virtual ~Conn() = default;
  // Rows affected.
  virtual std::int64_t Exec(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual Rows Query(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual void Ping() = 0;
  // True once a failure showed the connection is unusable.
  virtual bool Broken() const = 0;
  // Whether an idle connection still looks alive (the server has not closed
  // it); looks at the socket without waiting.
  virtual bool Alive() = 0;
  // Interrupts the statement in progress; may be called from another thread
  // while this connection lives. The statement then fails. Never blocks.
  virtual void Interrupt() noexcept = 0;
  // Ends the connection under the statement in progress, for one that an
  // interruption did not end; the statement fails and the connection is
  // broken. Same threads as Interrupt; never blocks.
  virtual void Abort() noexcept = 0;
};

// How long an interrupted statement may take to end before its connection
// is aborted.
inline constexpr auto kInterruptGrace = std::chrono::seconds(1);

// How long opening a connection may take, log-in included, when the
// connection string sets nothing else (MySQL "timeout", PostgreSQL
// "connect_timeout").
inline constexpr int kDialTimeoutSeconds = 10;

// Open a connection; throw std::runtime_error (or the server error of the
// log-in) when that fails or takes longer than the dial timeout. A context
// that ends first gives the dial up with its error ("context deadline
// exceeded"), within 50 ms of a cancellation.
std::unique_ptr<Conn> DialPostgres(const std::string& dsn, const context::Context& ctx = context::Background());
std::unique_ptr<Conn> DialMySQL(const MySQLSettings& settings, const context::Context& ctx = context::Background());

namespace detail {
// "?" outside quoted texts and identifiers becomes "$1", "$2", ...
std::string NumberPlaceholders(std::string_view sql);
// Whether the socket shows the peer closed or sent something unasked.
bool SocketAlive(int fd);
// How a dial's wait for its socket ended.
enum class Wait { Ready, TimedOut, Ended };
// Waits until fd is ready for `events` (poll's; none: only the time), until
// `until`, or until ctx ends (its deadline, a cancellation within 50 ms).
Wait AwaitSocket(int fd, short events, std::chrono::steady_clock::time_point until, const context::Context& ctx);
}  // namespace detail

}  // namespace service::gormdb
