// The PostgreSQL connection over libpq. Statements run unnamed (nothing is
// prepared and cached on the server), every value sent as text with its
// type left to the server (bytes, and a text holding a NUL, in the binary
// form).
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/gormdb/driver.h"

namespace service::gormdb {

PostgresError::PostgresError(std::string severity, std::string message, std::string code)
    : std::runtime_error(severity + ": " + message + " (SQLSTATE " + code + ")"),
      Severity(std::move(severity)),
      Message(std::move(message)),
      Code(std::move(code)) {}

namespace detail {

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

bool SocketAlive(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) return false;
  if (ready == 0) return true;
  // Readable while idle: either closed (0 bytes) or an unasked message
  // (e.g. the server's notice that it shuts down). Neither is fit for reuse.
  return false;
}

Wait AwaitSocket(int fd, short events, std::chrono::steady_clock::time_point until, const context::Context& ctx) {
  using Steady = std::chrono::steady_clock;
  for (;;) {
    if (ctx.Done()) return Wait::Ended;
    const Steady::time_point now = Steady::now();
    if (now >= until) return Wait::TimedOut;
    Steady::time_point wake = std::min(until, now + std::chrono::milliseconds(50));
    if (const auto deadline = ctx.Deadline()) {
      wake = std::min(wake, now + std::chrono::duration_cast<Steady::duration>(*deadline - context::Clock::now()));
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Steady::duration::zero()));
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, events != 0 && fd >= 0 ? 1 : 0, static_cast<int>(ms.count()));
    // A failing socket is ready too: the library reads its error.
    if (ready > 0 || (ready < 0 && errno != EINTR)) return Wait::Ready;
  }
}

}  // namespace detail

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Type oids of the built-in types (pg_type.dat).
ColumnKind KindOf(Oid type) {
  switch (type) {
    case 16:
      return ColumnKind::Bool;
    case 20:
    case 21:
    case 23:
    case 26:
      return ColumnKind::Int;
    case 700:
    case 701:
    case 1700:
      return ColumnKind::Float;
    case 1082:
    case 1114:
    case 1184:
      return ColumnKind::Time;
    case 17:
      return ColumnKind::Bytes;
    case 114:
    case 3802:
      return ColumnKind::Json;
    default:
      return ColumnKind::Text;
  }
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string TextOf(const Param& p) {
  struct V {
    std::string operator()(std::nullptr_t) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return b.Data; }
  };
  return std::visit(V{}, p);
}

// A cancel request in flight: the server is asked on the canceller's
// thread, since asking blocks for as long as the server does not answer.
struct Cancel {
  std::shared_ptr<PGcancel> handle;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// One thread for the process sends the cancel requests one after another
// (they all go to the one server, which answers them in order or not at
// all).
class Canceller {
 public:
  static Canceller& Instance() {
    static Canceller* canceller = new Canceller();  // never destroyed, like the watchdog
    return *canceller;
  }

  void Send(std::shared_ptr<Cancel> c) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(c));
    wake_.notify_one();
  }

 private:
  Canceller() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::shared_ptr<Cancel> c = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      char error[256];
      PQcancel(c->handle.get(), error, sizeof error);
      {
        std::lock_guard done_lock(c->mutex);
        c->done = true;
      }
      c->finished.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Cancel>> queue_;
  std::thread thread_;
};

// A bytea value's text form ("\x" and hex digits) as its bytes.
std::string Unescaped(const char* text) {
  std::size_t n = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
  if (bytes == nullptr) throw std::runtime_error("postgres: out of memory");
  std::string out(reinterpret_cast<const char*>(bytes), n);
  PQfreemem(bytes);
  return out;
}

class PostgresConn final : public Conn {
 public:
  PostgresConn(const std::string& dsn, const context::Context& ctx) : conn_(Connect(dsn, ctx)) {
    if (conn_ == nullptr) throw std::runtime_error("postgres: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = Trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw std::runtime_error("failed to connect to postgres: " + message);
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    if (PGcancel* c = PQgetCancel(conn_); c != nullptr) cancel_.reset(c, &PQfreeCancel);
    socket_ = PQsocket(conn_);
  }
  ~PostgresConn() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  std::int64_t Exec(std::string_view sql, const std::vector<Param>& params) override {
    Result r = Run(sql, params);
    const char* tuples = PQcmdTuples(r.get());
    return tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
  }

  Rows Query(std::string_view sql, const std::vector<Param>& params) override {
    Result r = Run(sql, params);
    Rows rows;
    const int columns = PQnfields(r.get());
    for (int c = 0; c < columns; ++c) {
      rows.Columns.emplace_back(PQfname(r.get(), c));
      rows.Kinds.push_back(KindOf(PQftype(r.get(), c)));
    }
    const int n = PQntuples(r.get());
    rows.Values.reserve(n);
    for (int i = 0; i < n; ++i) {
      auto& row = rows.Values.emplace_back();
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(r.get(), i, c)) {
          row.emplace_back(std::nullopt);
        } else if (rows.Kinds[c] == ColumnKind::Bytes) {
          row.emplace_back(Unescaped(PQgetvalue(r.get(), i, c)));
        } else {
          row.emplace_back(std::string(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c)));
        }
      }
    }
    return rows;
  }

  void Ping() override { Run("SELECT 1", {}); }
  // Also while a cancel is in flight: the watchdog may interrupt between the
  // statement's end and its disarming.
  bool Broken() const override {
    if (broken_ || aborted_ || PQstatus(conn_) != CONNECTION_OK) return true;
    std::lock_guard lock(mutex_);
    if (pending_ == nullptr) return false;
    std::lock_guard cancel_lock(pending_->mutex);
    return !pending_->done;
  }
  bool Alive() override { return !Broken() && detail::SocketAlive(PQsocket(conn_)); }
  // The server cancels the statement (57014); the connection stays usable.
  void Interrupt() noexcept override {
    if (cancel_ == nullptr) return;
    try {
      auto c = std::make_shared<Cancel>();
      c->handle = cancel_;
      {
        std::lock_guard lock(mutex_);
        pending_ = c;
      }
      Canceller::Instance().Send(std::move(c));
    } catch (const std::exception&) {
      Abort();  // out of memory: the connection goes instead
    }
  }
  void Abort() noexcept override {
    aborted_ = true;
    ::shutdown(socket_, SHUT_RDWR);
  }

 private:
  Result Run(std::string_view sql, const std::vector<Param>& params) {
    std::string text = params.empty() ? std::string(sql) : detail::NumberPlaceholders(sql);
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    texts.reserve(params.size());
    for (const Param& p : params) texts.push_back(TextOf(p));
    bool by_length = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      values.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : texts[i].c_str());
      lengths.push_back(static_cast<int>(texts[i].size()));
      // Bytes go in the binary form, bound by their length: as text the
      // server would read "\x41" as a bytea escape. Text parameters end at
      // their first NUL, so a text holding one goes in the binary form too:
      // a type that cannot hold a NUL is refused by the server instead of
      // stored cut.
      const bool binary = std::holds_alternative<Bytes>(params[i]) || texts[i].find('\0') != std::string::npos;
      formats.push_back(binary ? 1 : 0);
      by_length = by_length || binary;
    }
    Result r(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                          params.empty() ? nullptr : values.data(), by_length ? lengths.data() : nullptr,
                          by_length ? formats.data() : nullptr, 0),
             &PQclear);
    SettleCancel();
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    const char* code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    if (code != nullptr && !broken_) {
      const char* severity = PQresultErrorField(r.get(), PG_DIAG_SEVERITY);
      const char* message = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      throw PostgresError(severity != nullptr ? severity : "ERROR", Trimmed(message), code);
    }
    // A result means the statement went out (none: it was refused before,
    // on a connection already gone); a connection gone with it was lost
    // under the statement, whatever the server said last.
    const bool lost = r != nullptr && PQstatus(conn_) != CONNECTION_OK;
    broken_ = true;
    std::string failure = "postgres: " + Trimmed(PQerrorMessage(conn_));
    if (lost) throw ConnectionLost(failure);
    throw std::runtime_error(failure);
  }

  // A cancel sent for this statement that has not reached the server yet
  // could end the next one: the connection is kept only once it has, or
  // the server answered within the grace.
  void SettleCancel() {
    std::shared_ptr<Cancel> c;
    {
      std::lock_guard lock(mutex_);
      c = pending_;
    }
    if (aborted_) broken_ = true;
    if (c == nullptr || broken_) return;
    {
      std::unique_lock lock(c->mutex);
      if (!c->finished.wait_for(lock, kInterruptGrace, [&] { return c->done; })) {
        broken_ = true;
        return;
      }
    }
    std::lock_guard lock(mutex_);
    if (pending_ == c) pending_ = nullptr;
  }

  // The dial timeout bounds the whole log-in, so a server that accepts and
  // never answers is given up like an unreachable one; the string's own
  // connect_timeout overrides it (0: none, as libpq reads it). The caller's
  // context bounds it as well. A connection given up is closed here.
  static PGconn* Connect(const std::string& dsn, const context::Context& ctx) {
    const char* keywords[] = {"dbname", nullptr};
    const char* values[] = {dsn.c_str(), nullptr};
    PGconn* conn = PQconnectStartParams(keywords, values, 1);
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) return conn;
    const int seconds = DialSeconds(conn);
    const auto until = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(seconds)
                                   : std::chrono::steady_clock::time_point::max();
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
      if (status == PGRES_POLLING_OK || status == PGRES_POLLING_FAILED) return conn;
      const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      const detail::Wait wait = detail::AwaitSocket(PQsocket(conn), events, until, ctx);
      if (wait != detail::Wait::Ready) {
        PQfinish(conn);
        throw std::runtime_error(wait == detail::Wait::Ended ? ctx.Err()
                                                             : "failed to connect to postgres: timeout expired");
      }
      status = PQconnectPoll(conn);
    }
  }

  static int DialSeconds(PGconn* conn) {
    int seconds = kDialTimeoutSeconds;
    if (PQconninfoOption* options = PQconninfo(conn)) {
      for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr && *o->val != '\0') {
          seconds = std::atoi(o->val);
          if (seconds == 1) seconds = 2;  // libpq's least
        }
      }
      PQconninfoFree(options);
    }
    return seconds;
  }

  PGconn* conn_;
  std::shared_ptr<PGcancel> cancel_;
  int socket_ = -1;
  mutable std::mutex mutex_;  // pending_, between the watchdog and the owner
  std::shared_ptr<Cancel> pending_;
  std::atomic<bool> aborted_{false};
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<Conn> DialPostgres(const std::string& dsn, const context::Context& ctx) {
  return std::make_unique<PostgresConn>(dsn, ctx);
}

}  // namespace service::gormdb
