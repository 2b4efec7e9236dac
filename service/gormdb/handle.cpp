#include "service/gormdb/handle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <stdexcept>

#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace service::gormdb {

namespace {

constexpr auto kSlow = std::chrono::milliseconds(200);

// Interrupts statements whose context ends while they run: one thread for
// the process, which looks at the running statements at their deadline and
// every 50 ms for a cancellation, and aborts the connection of one that has
// not ended a grace after its interruption (a frozen server answers no
// cancel). Neither call blocks, so one statement never holds up another's
// deadline. A statement's entry is fired under its own lock, and disarming
// takes that lock, so a connection is never touched after its statement
// returned.
class Watchdog {
 public:
  struct Entry {
    Entry(const context::Context& c, Conn& n) : ctx(c), conn(&n) {}
    const context::Context ctx;
    Conn* const conn;
    std::mutex mutex;
    bool active = true;
    bool fired = false;
    // The watchdog thread's own: when the entry fired, whether it aborted.
    std::optional<context::Clock::time_point> fired_at;
    bool aborted = false;
  };

  static Watchdog& Instance() {
    static Watchdog* watchdog = new Watchdog();  // never destroyed: statements may run at exit
    return *watchdog;
  }

  std::shared_ptr<Entry> Arm(const context::Context& ctx, Conn& conn) {
    auto entry = std::make_shared<Entry>(ctx, conn);
    std::lock_guard lock(mutex_);
    entries_.insert(entry);
    wake_.notify_one();
    return entry;
  }

  // Whether the entry fired before it was disarmed.
  bool Disarm(const std::shared_ptr<Entry>& entry) {
    bool fired;
    {
      std::lock_guard lock(entry->mutex);
      entry->active = false;
      fired = entry->fired;
    }
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
    return fired;
  }

 private:
  Watchdog() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto next = context::Clock::now() + std::chrono::milliseconds(50);
      for (const auto& e : entries_) {
        if (e->fired_at) {
          if (!e->aborted) next = std::min(next, *e->fired_at + kInterruptGrace);
        } else if (auto deadline = e->ctx.Deadline(); deadline && *deadline < next) {
          next = *deadline;
        }
      }
      wake_.wait_until(lock, next);
      const auto now = context::Clock::now();
      std::vector<std::shared_ptr<Entry>> interrupt;
      std::vector<std::shared_ptr<Entry>> abort;
      for (const auto& e : entries_) {
        if (!e->fired_at) {
          if (e->ctx.Done()) {
            e->fired_at = now;
            interrupt.push_back(e);
          }
        } else if (!e->aborted && now >= *e->fired_at + kInterruptGrace) {
          e->aborted = true;
          abort.push_back(e);
        }
      }
      lock.unlock();
      for (const auto& e : interrupt) {
        std::lock_guard entry_lock(e->mutex);
        if (e->active) {
          e->fired = true;
          e->conn->Interrupt();
        }
      }
      for (const auto& e : abort) {
        std::lock_guard entry_lock(e->mutex);
        if (e->active) e->conn->Abort();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::shared_ptr<Entry>> entries_;
  std::thread thread_;
};

// Runs fn on conn under ctx: a statement still running when ctx ends is
// interrupted and fails with the context's error, as OutcomeUnknown when
// `settles` (what it wrote stands without a COMMIT to come); `was_cut` then
// learns it. A connection lost under it fails it as OutcomeUnknown as well
// when it settles.
template <class R>
R UnderContext(const context::Context& ctx, Conn& conn, const std::function<R(Conn&)>& fn, bool settles = false,
               bool* was_cut = nullptr) {
  const auto cut = [&] {
    if (was_cut != nullptr) *was_cut = true;
    if (settles) throw OutcomeUnknown(ctx.Err());
    throw std::runtime_error(ctx.Err());
  };
  auto entry = Watchdog::Instance().Arm(ctx, conn);
  R result;
  try {
    result = fn(conn);
  } catch (const ConnectionLost& e) {
    if (Watchdog::Instance().Disarm(entry)) cut();
    if (settles) throw OutcomeUnknown(e.what());
    throw;
  } catch (...) {
    if (Watchdog::Instance().Disarm(entry)) cut();
    throw;
  }
  if (Watchdog::Instance().Disarm(entry)) cut();
  return result;
}

// A wait on the server under ctx, until `deadline` too when one is given,
// and at most one dial timeout when neither gives a deadline.
class Bounded {
 public:
  explicit Bounded(const context::Context& ctx, std::optional<context::Clock::time_point> deadline = std::nullopt)
      : bounded_(ctx.WithDeadline(deadline.value_or(
            ctx.Deadline().value_or(context::Clock::now() + std::chrono::seconds(kDialTimeoutSeconds))))) {}
  ~Bounded() { bounded_.second(); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  const context::Context& Ctx() const { return bounded_.first; }

 private:
  std::pair<context::Context, std::function<void()>> bounded_;
};

// A statement on a transaction's connection that a failure shut or lost is
// refused unsent: it would fail as lost, and a COMMIT so failed is no outcome
// unknown.
constexpr const char* kTxConnectionGone = "sql: the transaction's connection is gone";

std::int64_t Plain(Conn& c, std::string_view sql) { return c.Exec(sql, {}); }

// A statement that only reads: a server that refuses writes (read-only)
// still answers it, so its answer does not end that refusal.
bool OnlyReads(std::string_view sql) {
  const std::size_t begin = sql.find_first_not_of(" \t\r\n(");
  if (begin == std::string_view::npos) return false;
  const auto starts = [&](std::string_view word) {
    if (sql.size() - begin <= word.size() || std::isalpha(static_cast<unsigned char>(sql[begin + word.size()]))) {
      return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(sql[begin + i])) != word[i]) return false;
    }
    return true;
  };
  return starts("select") || starts("show");
}

logger::RepeatedLogs& FailedStatements() {
  static logger::RepeatedLogs failed(logger::Level::Error);
  return failed;
}

// An outage's first line, by server: one that comes and goes at any rate
// is said at most once a second.
logger::RepeatedLogs& Outages() {
  static logger::RepeatedLogs outages(logger::Level::Error);
  return outages;
}

}  // namespace

// What the last statements that failed said of the server, until one gets
// through again: that it could not be reached (or not in time), or that it
// refuses what its state lets it take (read-only, a deadlock, out of space),
// which a statement that only reads does not end.
struct Handle::Outage {
  enum State : int { kNone, kUnreachable, kRefusing };
  std::atomic<int> state{kNone};
};

void Handle::Log(std::chrono::steady_clock::duration took, std::string_view sql, std::int64_t rows,
                 const std::exception* failure) const {
  const StatementLog& log = log_;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  if (failure != nullptr) {
    // A refusal of the statement itself is the statement's; any other
    // failure is the server's, said once for the outage.
    const Refusal refusal = RefusalOf(*failure);
    const bool outage = refusal != Refusal::Record;
    if (outage_ && outage) {
      const int state = refusal == Refusal::None ? Outage::kUnreachable : Outage::kRefusing;
      if (outage_->state.exchange(state) == state) return;
    }
    if (log.LogLevel >= 2 || log.Debug) {
      const std::string text = logger::Excerpt(sql);
      const std::string what = logger::Excerpt(failure->what());
      if (outage && !log.Server.empty()) {
        const std::string server = dialect_ + " " + log.Server;
        const char* how = refusal == Refusal::None ? " unreachable, running: " : " refusing statements, running: ";
        Outages().Logf(server, logger::Default().WithField("detail", server + how + text),
                       "%s [%.3fms] [rows:%d] %s", what, ms, rows, text);
      } else {
        FailedStatements().Logf(text, "%s [%.3fms] [rows:%d] %s", what, ms, rows, text);
      }
    }
    return;
  }
  if (outage_) {
    if (OnlyReads(sql)) {
      int unreachable = Outage::kUnreachable;
      outage_->state.compare_exchange_strong(unreachable, Outage::kNone);
    } else {
      outage_->state.store(Outage::kNone);
    }
  }
  if (took >= kSlow && (log.LogLevel >= 3 || log.Debug)) {
    logger::Warnf("SLOW SQL >= 200ms [%.3fms] [rows:%d] %s", ms, rows, logger::Excerpt(sql));
  } else if (log.LogLevel >= 4 || log.Debug) {
    logger::Infof("[%.3fms] [rows:%d] %s", ms, rows, logger::Excerpt(sql));
  }
}

// One transaction's state, shared by the copies of its handle.
struct Handle::Tx {
  Conn& conn;
  const context::Context& ctx;  // the transaction's
  bool begun = false;           // BEGIN went through
  bool cut = false;             // something of it cut by its deadline, or BEGIN failed
};

Handle::Handle(std::string dialect, std::shared_ptr<Pool> pool, StatementLog log)
    : dialect_(std::move(dialect)), pool_(std::move(pool)), log_(std::move(log)), outage_(std::make_shared<Outage>()) {}

// BEGIN waits under the transaction's context and the statement's
// together: a transaction without a context of its own is bounded by its
// first statement's deadline (one dial timeout when it has none either). A
// BEGIN that fails shuts the connection.
Conn& Handle::Begun(const context::Context& ctx) const {
  Conn& conn = tx_->conn;
  if (conn.Broken()) throw std::runtime_error(kTxConnectionGone);
  if (tx_->begun) return conn;
  auto [joined, cancel] = tx_->ctx.WithCancel();
  struct End {
    std::function<void()> forget;
    std::function<void()> cancel;
    ~End() {
      forget();
      cancel();
    }
  } end{ctx.AfterDone(cancel), cancel};
  const Bounded begin(joined, ctx.Deadline());
  try {
    UnderContext<std::int64_t>(begin.Ctx(), conn, [&](Conn& c) {
      return Plain(c, dialect_ == "mysql" ? "START TRANSACTION" : "BEGIN");
    });
  } catch (...) {
    tx_->cut = true;
    conn.Abort();
    throw;
  }
  tx_->begun = true;
  return conn;
}

template <class R>
R Handle::Run(const context::Context& ctx, std::string_view sql, const std::function<R(Conn&)>& fn) const {
  if (!pool_) throw std::runtime_error("sql: database is closed");
  if (ctx.Done()) throw std::runtime_error(ctx.Err());
  const auto start = std::chrono::steady_clock::now();
  try {
    R result;
    std::int64_t rows = 0;
    if (tx_ != nullptr) {
      result = UnderContext(ctx, Begun(ctx), fn, false, &tx_->cut);
    } else {
      Pool::Lease conn = pool_->Get(ctx);
      result = UnderContext(ctx, *conn, fn, true);
    }
    if constexpr (std::is_same_v<R, std::int64_t>) rows = result;
    if constexpr (std::is_same_v<R, Rows>) rows = static_cast<std::int64_t>(result.Values.size());
    Log(std::chrono::steady_clock::now() - start, sql, rows, nullptr);
    return result;
  } catch (const std::exception& e) {
    Log(std::chrono::steady_clock::now() - start, sql, 0, &e);
    throw;
  }
}

std::int64_t Handle::Exec(const context::Context& ctx, std::string_view sql, const std::vector<Param>& params) const {
  return Run<std::int64_t>(ctx, sql, [&](Conn& c) { return c.Exec(sql, params); });
}

Rows Handle::Query(const context::Context& ctx, std::string_view sql, const std::vector<Param>& params) const {
  return Run<Rows>(ctx, sql, [&](Conn& c) { return c.Query(sql, params); });
}

void Handle::Ping(const context::Context& ctx) const {
  if (!pool_) throw std::runtime_error("sql: database is closed");
  if (ctx.Done()) throw std::runtime_error(ctx.Err());
  const std::function<bool(Conn&)> ping = [](Conn& c) {
    c.Ping();
    return true;
  };
  if (tx_ != nullptr) {
    if (tx_->conn.Broken()) throw std::runtime_error(kTxConnectionGone);
    UnderContext(ctx, tx_->conn, ping, false, &tx_->cut);
    return;
  }
  Pool::Lease conn = pool_->Get(ctx);
  UnderContext(ctx, *conn, ping);
}

// BEGIN, COMMIT and ROLLBACK wait under ctx as the statements do (BEGIN
// under the first statement's context too, see Begun), and at most one dial
// timeout when nothing gives them a deadline. A transaction that does not
// end cleanly (its context ended, a statement of it was cut by its own
// deadline or lost its connection, or BEGIN, COMMIT or ROLLBACK failed)
// shuts its connection: the server rolls back what was not committed, and
// the connection is never lent again half-open. A cut statement's
// connection is not asked to roll back: the server under it may not answer.
void Handle::Transaction(const context::Context& ctx, const std::function<void(const Handle&)>& fn) const {
  if (!pool_) throw std::runtime_error("sql: database is closed");
  if (tx_ != nullptr) {
    fn(*this);
    return;
  }
  if (ctx.Done()) throw std::runtime_error(ctx.Err());
  Pool::Lease conn = pool_->Get(ctx);
  Tx state{*conn, ctx};
  Handle tx = *this;
  tx.tx_ = &state;
  try {
    fn(tx);
  } catch (...) {
    if (!state.begun) throw;  // nothing to roll back; a failed BEGIN shut it
    if (ctx.Done() || state.cut || conn->Broken()) {
      conn->Abort();
    } else {
      try {
        // A refusal leaves the server answering; still, no wait here
        // without a bound.
        const Bounded rollback(ctx);
        UnderContext<std::int64_t>(rollback.Ctx(), *conn, [](Conn& c) { return Plain(c, "ROLLBACK"); });
      } catch (const std::exception& e) {
        logger::Errorf("%s", "sql: rollback failed: " + std::string(e.what()));
        conn->Abort();
      }
    }
    throw;
  }
  if (!state.begun) return;  // no statement ran: nothing to commit
  try {
    if (conn->Broken()) throw std::runtime_error(kTxConnectionGone);
    const Bounded commit(ctx);
    UnderContext<std::int64_t>(commit.Ctx(), *conn, [](Conn& c) { return Plain(c, "COMMIT"); }, true);
  } catch (...) {
    conn->Abort();
    throw;
  }
}

}  // namespace service::gormdb
