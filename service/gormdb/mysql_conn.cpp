// The MySQL connection over libmariadb. Statements with values run as
// server-side prepared statements (the values never enter the SQL text);
// statements without values run as plain queries, so that DDL works too.
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/gormdb/driver.h"

namespace service::gormdb {

// Turns a DSN into settings, logs in to the server and runs statements, handing back affected-row
// counts or rows as text with a kind per column. Calls without values go through PlainQuery. Calls
// with values build a Statement, which binds and executes in its constructor, and whose destructor
// either closes the handle or puts it back in the connection's prepared_ map. Failed statements
// end in Raise, which separates a server error, after which the connection stays usable, from a
// client failure, which sets broken_. Broken and Alive combine that flag with the one Abort sets.
MySQLError::MySQLError(unsigned number, std::string sql_state, std::string message)
    : std::runtime_error("Error " + std::to_string(number) + " (" + sql_state + "): " + message),
      Number(number),
      SQLState(std::move(sql_state)),
      Message(std::move(message)) {}

// Splits from the outside in: "u:p@x@tcp(h:3307)/db?charset=utf8" gives User "u", Password "p@x",
// Net "tcp", Addr "h:3307", DBName "db" and one parameter. Malformed input throws
// std::invalid_argument.
MySQLSettings ParseMySQLDSN(std::string_view dsn) {
  MySQLSettings s;
  // The last slash is the separator, because a socket path has slashes of its own, as in
  // "unix(/tmp/mysql.sock)/db".
  const auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) throw std::invalid_argument("invalid DSN: missing the slash separating the database name");
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  // The last '@' ends the login and the first ':' ends the user name, so a password may hold both
  // characters.
  if (const auto at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view login = head.substr(0, at);
    head = head.substr(at + 1);
    const auto colon = login.find(':');
    s.User = std::string(login.substr(0, colon));
    if (colon != std::string_view::npos) s.Password = std::string(login.substr(colon + 1));
  }
  if (!head.empty()) {
    const auto open = head.find('(');
    if (open == std::string_view::npos) {
      s.Net = std::string(head);
    } else {
      if (head.back() != ')') throw std::invalid_argument("invalid DSN: network address not terminated (missing closing brace)");
      s.Net = std::string(head.substr(0, open));
      // The 2 stands for the two parentheses: "tcp(h:3307)" has 11 characters with '(' at 3, so 6
      // are taken from position 4.
      s.Addr = std::string(head.substr(open + 1, head.size() - open - 2));
    }
  }
  if (s.Net != "tcp" && s.Net != "unix") throw std::invalid_argument("invalid DSN: unknown network " + s.Net);
  const auto question = tail.find('?');
  s.DBName = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = tail.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (!pair.empty()) {
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) throw std::invalid_argument("invalid DSN: invalid parameter " + std::string(pair));
        // Values are kept as written, without percent-decoding. Repeated keys are all kept in
        // order, so the constructor, which walks them in turn, ends with the last one.
        s.Params.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  return s;
}

namespace {

// Client-side failures (numbers 2000-2999): the connection is not to be used again.
bool ClientError(unsigned number) { return number >= CR_MIN_ERROR && number <= CR_MAX_ERROR; }

// The connection ended once the command had gone out (a read timeout too).
// A command whose write failed (CR_SERVER_GONE_ERROR) never reached the
// server whole.
bool Lost(unsigned number) { return number == CR_SERVER_LOST; }

unsigned Seconds(std::string_view text) {
  // "10s", "500ms", "1m" or plain seconds.
  unsigned value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  std::string_view unit(r.ptr, text.data() + text.size() - r.ptr);
  // Rounds up, since the options take whole seconds and 0 would mean no timeout: "500ms" gives 1
  // and "1500ms" gives 2.
  if (unit == "ms") return value == 0 ? 0 : (value + 999) / 1000;
  if (unit == "m") return value * 60;
  if (unit == "h") return value * 3600;
  return value;
}

// Picks the kind from the column's metadata alone; the value itself stays text in Rows. Types not
// listed, such as TIME, count as Text.
ColumnKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      // The declared width decides: TINYINT(1) is read as a boolean, while TINYINT(4) stays a
      // number.
      return f.length == 1 ? ColumnKind::Bool : ColumnKind::Int;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::Float;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::Time;
    case MYSQL_TYPE_JSON:
      return ColumnKind::Json;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
      // Text and binary columns share these type codes, so only the character set number tells
      // them apart.
      return f.charsetnr == 63 ? ColumnKind::Bytes : ColumnKind::Text;
    default:
      return ColumnKind::Text;
  }
}

class MySQLConn final : public Conn {
 public:
  MySQLConn(const MySQLSettings& s, const context::Context& ctx) {
    static std::once_flag library;
    // Library initialisation is not thread-safe, and several threads may dial at once, so it runs
    // once before the first mysql_init.
    std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
    mysql_ = mysql_init(nullptr);
    if (mysql_ == nullptr) throw std::runtime_error("mysql: out of memory");
    std::string charset = "utf8mb4";
    unsigned connect_timeout = kDialTimeoutSeconds;
    for (const auto& [key, value] : s.Params) {
      // A list such as "utf8mb4,utf8" is cut to its first entry; without a comma, find returns
      // npos and the whole value is taken.
      if (key == "charset") charset = value.substr(0, value.find(','));
      if (key == "timeout") connect_timeout = Seconds(value);
      if (key == "readTimeout") SetTimeout(MYSQL_OPT_READ_TIMEOUT, Seconds(value));
      if (key == "writeTimeout") SetTimeout(MYSQL_OPT_WRITE_TIMEOUT, Seconds(value));
    }
    SetTimeout(MYSQL_OPT_CONNECT_TIMEOUT, connect_timeout);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    const char* socket = nullptr;
    if (s.Net == "unix") {
      // The library uses the Unix socket only for the host name "localhost"; an IP address would
      // make it dial TCP.
      host = "localhost";
      socket = s.Addr.empty() ? "/tmp/mysql.sock" : s.Addr.c_str();
    } else if (!s.Addr.empty()) {
      const auto colon = s.Addr.rfind(':');
      // "[::1]:3307" splits at its last colon into "[::1]" and 3307, then loses the brackets. An
      // address without a colon is all host and keeps port 3306.
      host = s.Addr.substr(0, colon);
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      if (colon != std::string::npos) port = static_cast<unsigned>(std::stoul(s.Addr.substr(colon + 1)));
    }
    if (!Connect(host, s, port, socket, connect_timeout, ctx)) {
      // The error details are copied before mysql_close frees the handle that holds them. The
      // handle is closed here because a constructor that throws never gets its destructor run.
      const unsigned number = mysql_errno(mysql_);
      std::string message = mysql_error(mysql_);
      std::string state = mysql_sqlstate(mysql_);
      mysql_close(mysql_);
      mysql_ = nullptr;
      if (ClientError(number)) throw std::runtime_error("mysql: " + message);
      throw MySQLError(number, state, message);
    }
    socket_ = static_cast<int>(mysql_get_socket(mysql_));
  }
  ~MySQLConn() override {
    // Statements go first, while the connection they belong to is still open.
    for (auto& [sql, stmt] : prepared_) mysql_stmt_close(stmt);
    if (mysql_ != nullptr) mysql_close(mysql_);
  }

  std::int64_t Exec(std::string_view sql, const std::vector<Param>& params) override {
    if (params.empty()) {
      PlainQuery(sql);
      // A result set must be taken off the connection even though Exec has no use for it, or the
      // next command would be refused as out of sync. A null result with no error number just
      // means the statement returns no rows.
      if (MYSQL_RES* res = mysql_store_result(mysql_)) {
        mysql_free_result(res);
      } else if (mysql_errno(mysql_) != 0) {
        Fail();
      }
      return static_cast<std::int64_t>(mysql_affected_rows(mysql_));
    }
    // The count is read while st is alive; its destructor then puts the handle back for the next
    // call with the same text.
    Statement st(this, sql, params, true);
    return static_cast<std::int64_t>(mysql_stmt_affected_rows(st.stmt));
  }

  Rows Query(std::string_view sql, const std::vector<Param>& params) override {
    if (params.empty()) {
      PlainQuery(sql);
      std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(mysql_), &mysql_free_result);
      Rows rows;
      // No result: none was due, or reading it failed (a connection lost
      // mid-answer may leave no field count behind); only the error tells.
      if (!res) {
        if (mysql_errno(mysql_) != 0 || mysql_field_count(mysql_) != 0) Fail();
        return rows;
      }
      const unsigned columns = mysql_num_fields(res.get());
      MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
      for (unsigned c = 0; c < columns; ++c) {
        rows.Columns.emplace_back(fields[c].name);
        rows.Kinds.push_back(KindOf(fields[c]));
      }
      while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        // The lengths hold for the current row only. They are needed because a value may contain
        // NUL bytes, where a C string would stop.
        unsigned long* lengths = mysql_fetch_lengths(res.get());
        auto& out = rows.Values.emplace_back();
        for (unsigned c = 0; c < columns; ++c) {
          if (row[c] == nullptr) {
            out.emplace_back(std::nullopt);
          } else {
            out.emplace_back(std::string(row[c], lengths[c]));
          }
        }
      }
      return rows;
    }
    Statement st(this, sql, params);
    return st.Read();
  }

  void Ping() override {
    if (mysql_ping(mysql_) != 0) Fail();
  }
  bool Broken() const override { return broken_ || aborted_; }
  // Checks the flags first, then polls the socket without waiting. An idle connection should have
  // nothing to read, so a readable socket counts as dead.
  bool Alive() override { return !Broken() && detail::SocketAlive(static_cast<int>(mysql_get_socket(mysql_))); }
  // Ends the connection under the statement (the server then abandons it).
  void Interrupt() noexcept override { Abort(); }
  void Abort() noexcept override {
    // The flag is set before the shutdown, so a statement woken by it already finds Broken() true.
    // Only the atomic flag and the stored descriptor are touched, not the MYSQL handle that a
    // blocked statement may be using.
    aborted_ = true;
    ::shutdown(socket_, SHUT_RDWR);
  }

 private:
  // A prepared statement with its values bound and executed.
  struct Statement {
    // cached: a statement without rows, kept prepared on the connection
    // (a read's columns may change with its table, so reads are not kept).
    Statement(MySQLConn* conn, std::string_view sql, const std::vector<Param>& params, bool cached = false)
        : owner(conn) {
      if (cached) {
        if (auto it = conn->prepared_.find(std::string(sql)); it != conn->prepared_.end()) {
          stmt = it->second;
          // Taken out of the map while it runs, so that Fail can close the handle without leaving
          // a dangling pointer behind.
          conn->prepared_.erase(it);  // back once it ran without failure
        }
      }
      if (stmt == nullptr) {
        stmt = mysql_stmt_init(conn->mysql_);
        if (stmt == nullptr) conn->Fail();
        // Lost while preparing: nothing ran yet.
        if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) Fail(false);
      }
      std::vector<MYSQL_BIND> binds(params.size());
      std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
      // The binds point into these vectors, so they get their full size before the loop; growing
      // them later would move the values.
      ints.resize(params.size());
      doubles.resize(params.size());
      flags.resize(params.size());
      lengths.resize(params.size());
      for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        const Param& p = params[i];
        if (std::holds_alternative<std::nullptr_t>(p)) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if (const bool* v = std::get_if<bool>(&p)) {
          flags[i] = *v ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &flags[i];
        } else if (const std::int64_t* v = std::get_if<std::int64_t>(&p)) {
          ints[i] = *v;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
        } else if (const double* v = std::get_if<double>(&p)) {
          doubles[i] = *v;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
        } else {
          // Text and bytes are bound in place, not copied, so params must stay unchanged until the
          // execute below. The explicit length carries NUL bytes through.
          const std::string& s = std::holds_alternative<Bytes>(p) ? std::get<Bytes>(p).Data : std::get<std::string>(p);
          lengths[i] = s.size();
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(s.data());
          b.buffer_length = s.size();
          b.length = &lengths[i];
        }
      }
      if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) Fail();
      if (mysql_stmt_execute(stmt) != 0) Fail();
      // Set only after a successful run, and it is what tells the destructor to keep the handle. A
      // statement that returns columns leaves keep empty and is closed.
      if (cached && mysql_stmt_field_count(stmt) == 0) keep = std::string(sql);
    }
    ~Statement() {
      if (stmt == nullptr) return;
      if (keep.empty() || owner->broken_) {
        mysql_stmt_close(stmt);
        return;
      }
      // A full map is emptied as a whole, which bounds the statements held open on the server:
      // with 64 kept, the next new one closes them all and becomes the only entry.
      if (owner->prepared_.size() >= kPrepared) {
        for (auto& [text, old] : owner->prepared_) mysql_stmt_close(old);
        owner->prepared_.clear();
      }
      owner->prepared_.emplace(std::move(keep), stmt);
    }

    Rows Read() {
      Rows rows;
      std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt),
                                                                      &mysql_free_result);
      if (!meta) return rows;
      my_bool update_max = 1;
      // Must be set before the result is stored, because storing is when max_length is computed,
      // and the buffers below are sized from it.
      mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
      if (mysql_stmt_store_result(stmt) != 0) Fail();
      const unsigned columns = mysql_num_fields(meta.get());
      MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
      std::vector<MYSQL_BIND> out(columns);
      std::memset(out.data(), 0, sizeof(MYSQL_BIND) * out.size());
      std::vector<std::string> buffers(columns);
      std::vector<unsigned long> sizes(columns);
      std::vector<my_bool> nulls(columns);
      for (unsigned c = 0; c < columns; ++c) {
        rows.Columns.emplace_back(fields[c].name);
        rows.Kinds.push_back(KindOf(fields[c]));
        // At least 65 bytes: a max_length of 10 gives 65, one of 200 gives 201.
        buffers[c].resize(std::max<unsigned long>(fields[c].max_length, 64) + 1);
        // Every column is fetched as a string, so numbers and dates arrive as text here, as they
        // do from a plain query.
        out[c].buffer_type = MYSQL_TYPE_STRING;
        out[c].buffer = buffers[c].data();
        out[c].buffer_length = buffers[c].size();
        out[c].length = &sizes[c];
        out[c].is_null = &nulls[c];
      }
      if (mysql_stmt_bind_result(stmt, out.data()) != 0) Fail();
      for (;;) {
        const int r = mysql_stmt_fetch(stmt);
        if (r == MYSQL_NO_DATA) break;
        // Only 1 is an error. A truncated row has another code and goes on, to be caught by the
        // size check on each column.
        if (r == 1) Fail();
        auto& row = rows.Values.emplace_back();
        for (unsigned c = 0; c < columns; ++c) {
          if (nulls[c]) {
            row.emplace_back(std::nullopt);
          } else if (sizes[c] <= buffers[c].size()) {
            row.emplace_back(std::string(buffers[c].data(), sizes[c]));
          } else {
            // The value did not fit, but its true length is known, so the column is read again
            // from offset 0 into a buffer of that size.
            std::string whole(sizes[c], '\0');
            MYSQL_BIND b{};
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = whole.data();
            b.buffer_length = whole.size();
            if (mysql_stmt_fetch_column(stmt, &b, c, 0) != 0) Fail();
            row.emplace_back(std::move(whole));
          }
        }
      }
      return rows;
    }

    // The statement is closed first: a failure may leave the constructor,
    // and a failed statement is never kept.
    [[noreturn]] void Fail(bool ran = true) {
      // Number, state and message live in the statement, so they are copied before it is closed.
      // Clearing stmt then keeps the destructor from closing it twice.
      const unsigned number = mysql_stmt_errno(stmt);
      const std::string state = mysql_stmt_sqlstate(stmt);
      const std::string message = mysql_stmt_error(stmt);
      mysql_stmt_close(stmt);
      stmt = nullptr;
      owner->Raise(number, state.c_str(), message.c_str(), ran);
    }

    MySQLConn* owner;
    MYSQL_STMT* stmt = nullptr;
    std::string keep;  // the text to keep it prepared under
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<signed char> flags;
    std::vector<unsigned long> lengths;
  };

  // The log-in runs in the library's non-blocking form, so that the
  // caller's context bounds it beside the library's own time-outs; the
  // statements later block as usual (the library allows both on one
  // connection). The dial timeout bounds the whole log-in (the library's
  // bounds each wait alone: a server that answers a byte at a time would
  // hold it for minutes); 0: none. False with the library's error; throws
  // the context's error when it ended first, and a time-out's past the dial
  // timeout.
  bool Connect(const std::string& host, const MySQLSettings& s, unsigned port, const char* socket,
               unsigned timeout_seconds, const context::Context& ctx) {
    // One fixed end time is shared by all the waits below, so progress in small steps does not
    // extend it.
    const auto whole = timeout_seconds > 0
                           ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds)
                           : std::chrono::steady_clock::time_point::max();
    // The start and cont calls need this option set beforehand.
    mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr);
    MYSQL* connected = nullptr;
    int status = mysql_real_connect_start(&connected, mysql_, host.c_str(), s.User.c_str(), s.Password.c_str(),
                                          s.DBName.empty() ? nullptr : s.DBName.c_str(), port, socket, 0);
    while (status != 0) {
      short events = 0;
      if ((status & MYSQL_WAIT_READ) != 0) events |= POLLIN;
      if ((status & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
      if ((status & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
      auto until = std::chrono::steady_clock::time_point::max();
      if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
      }
      const int fd = static_cast<int>(mysql_get_socket(mysql_));
      const detail::Wait wait = detail::AwaitSocket(fd, events, std::min(until, whole), ctx);
      // A wait can also run out on the library's own, shorter limit. That is not the end here: the
      // loop reports MYSQL_WAIT_TIMEOUT and lets the library decide.
      const bool over = wait == detail::Wait::TimedOut && std::chrono::steady_clock::now() >= whole;
      if (wait == detail::Wait::Ended || over) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // the close then waits for nothing
        mysql_close(mysql_);
        mysql_ = nullptr;
        throw std::runtime_error(over ? "mysql: failed to connect: timeout expired" : ctx.Err());
      }
      // AwaitSocket says that the socket is ready but not for which event, so all the requested
      // events are passed on.
      const int happened = wait == detail::Wait::TimedOut ? MYSQL_WAIT_TIMEOUT : status & ~MYSQL_WAIT_TIMEOUT;
      status = mysql_real_connect_cont(&connected, mysql_, happened);
    }
    return connected != nullptr;
  }

  void SetTimeout(mysql_option option, unsigned seconds) {
    // With 0 the option is left alone and the library's own default applies.
    if (seconds > 0) mysql_options(mysql_, option, &seconds);
  }

  void PlainQuery(std::string_view sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) Fail();
  }

  [[noreturn]] void Fail() { Raise(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_)); }

  // ran: the command may have run on the server (a lost connection then
  // leaves its outcome unknown).
  [[noreturn]] void Raise(unsigned number, const char* state, const char* message, bool ran = true) {
    // Number 0 means a call failed without the library naming an error, so the connection's state
    // is unknown and it is given up as well. A server error such as 1062, a duplicate key, skips
    // this branch and leaves the connection usable.
    if (number == 0 || ClientError(number)) {
      broken_ = true;
      std::string text = std::string("mysql: ") + (message != nullptr ? message : "unknown failure");
      if (ran && Lost(number)) throw ConnectionLost(text);
      throw std::runtime_error(text);
    }
    throw MySQLError(number, state != nullptr ? state : "HY000", message != nullptr ? message : "");
  }

  static constexpr std::size_t kPrepared = 64;
  MYSQL* mysql_ = nullptr;
  // Owns the idle handles by their SQL text; a handle in use belongs to its Statement instead.
  std::unordered_map<std::string, MYSQL_STMT*> prepared_;
  // Stored once after log-in, so that Abort needs no library call.
  int socket_ = -1;
  bool broken_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace

// Returns only a connection that has logged in; each failure, the context's end included, leaves
// as an exception.
std::unique_ptr<Conn> DialMySQL(const MySQLSettings& settings, const context::Context& ctx) {
  return std::make_unique<MySQLConn>(settings, ctx);
}

}  // namespace service::gormdb
