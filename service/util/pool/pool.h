// The one connection pool of the project, shared by the SQL and the Redis
// clients: opens connections on demand, lends at most a limit of them at once,
// keeps at most a limit idle and retires connections older than a lifetime.
// A connection that reports itself broken on return, or an idle one the
// caller's check refuses (the server closed it meanwhile), is dropped and
// never lent again. Connections are opened and closed outside the lock.
//
// Conn needs `bool Broken() const`. The pool is held by a std::shared_ptr:
// a Lease keeps it alive, so a lease may end after its owner let go.
//
// Threads: a Pool is shared by all threads; a lent connection belongs to the
// one thread that holds its Lease.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "service/context/context.h"

namespace service::util::pool {

template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

 public:
  // Opens a new connection; what it throws reaches the caller of Get.
  using Dial = std::function<std::unique_ptr<Conn>(const context::Context&)>;
  // Called under the lock on an idle connection about to be lent again;
  // false drops it.
  using Reuse = std::function<bool(Conn&)>;

  struct Options {
    std::string closed_error{};  // what Get throws once the pool is closed
    // How long Get waits for a free connection; none: until the context ends.
    std::optional<std::chrono::milliseconds> wait_timeout{};
    std::string timeout_error{};  // what Get throws when wait_timeout passes
    Reuse reuse{};                // none: every idle connection is lent again
    int max_idle = 2;             // 0 or less: none kept
    int max_open = 0;             // 0 or less: no limit
  };

  Pool(Dial dial, Options options)
      : dial_(std::move(dial)),
        closed_error_(std::move(options.closed_error)),
        wait_timeout_(options.wait_timeout),
        timeout_error_(std::move(options.timeout_error)),
        reuse_(std::move(options.reuse)),
        max_idle_(options.max_idle),
        max_open_(options.max_open) {}
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, Time born)
        : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Return(std::move(conn_), born_);
    }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    Time born_;
  };

  // An idle connection the reuse check accepts, else a new one; while
  // max_open are lent, waits for one until the context ends or the wait
  // time-out passes. Cancellation sends no signal here: the wait looks at the
  // context every 50 ms.
  Lease Get(const context::Context& ctx) {
    std::deque<Idle> stale;  // closed outside the lock, after it
    std::unique_lock lock(mutex_);
    std::optional<Time> until;
    if (wait_timeout_) until = Clock::now() + *wait_timeout_;
    for (;;) {
      if (closed_) throw std::runtime_error(closed_error_);
      if (ctx.Done()) throw std::runtime_error(ctx.Err());
      while (!idle_.empty()) {
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (!Expired(idle.born) && (!reuse_ || reuse_(*idle.conn))) {
          lock.unlock();
          return Lease(this->shared_from_this(), std::move(idle.conn), idle.born);
        }
        --open_;
        stale.push_back(std::move(idle));
      }
      if (max_open_ <= 0 || open_ < static_cast<std::size_t>(max_open_)) break;
      const Time now = Clock::now();
      if (until && now >= *until) throw std::runtime_error(timeout_error_);
      Time wake = now + std::chrono::milliseconds(50);
      if (until) wake = std::min(wake, *until);
      if (auto deadline = ctx.Deadline()) {
        wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(*deadline - context::Clock::now()));
      }
      freed_.wait_until(lock, wake);
    }
    ++open_;
    lock.unlock();
    stale.clear();
    try {
      std::unique_ptr<Conn> conn = dial_(ctx);
      return Lease(this->shared_from_this(), std::move(conn), Clock::now());
    } catch (...) {
      std::lock_guard relock(mutex_);
      --open_;
      freed_.notify_one();
      throw;
    }
  }

  void SetMaxIdle(int n) { SetLimits(n, std::nullopt); }
  void SetMaxOpen(int n) { SetLimits(std::nullopt, n); }
  // 0 or less: no limit.
  void SetMaxLifetime(std::chrono::seconds d) {
    std::lock_guard lock(mutex_);
    max_lifetime_ = d;
  }

  // Closes the idle connections; later Gets fail, lent ones close on return.
  void Close() {
    std::deque<Idle> drop;
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    drop.swap(idle_);
    freed_.notify_all();
  }

  struct Stats {
    std::size_t open = 0;
    std::size_t idle = 0;
  };
  Stats Stat() const {
    std::lock_guard lock(mutex_);
    return Stats{open_, idle_.size()};
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Time born;
  };

  bool Expired(Time born) const { return max_lifetime_.count() > 0 && Clock::now() - born >= max_lifetime_; }

  void Return(std::unique_ptr<Conn> conn, Time born) {
    std::deque<Idle> drop;
    std::lock_guard lock(mutex_);
    if (closed_ || conn->Broken() || Expired(born) || max_idle_ <= 0 ||
        idle_.size() >= static_cast<std::size_t>(max_idle_)) {
      --open_;
      drop.push_back(Idle{std::move(conn), born});
    } else {
      idle_.push_back(Idle{std::move(conn), born});
    }
    freed_.notify_one();
  }

  void SetLimits(std::optional<int> idle, std::optional<int> open) {
    std::deque<Idle> drop;
    std::lock_guard lock(mutex_);
    if (idle) max_idle_ = *idle;
    if (open) max_open_ = *open;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    const std::size_t keep = max_idle_ > 0 ? static_cast<std::size_t>(max_idle_) : 0;
    while (idle_.size() > keep) {
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
    freed_.notify_all();
  }

  const Dial dial_;
  const std::string closed_error_;
  const std::optional<std::chrono::milliseconds> wait_timeout_;
  const std::string timeout_error_;
  const Reuse reuse_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;  // idle, lent and being opened
  int max_idle_;
  int max_open_;
  std::chrono::seconds max_lifetime_{0};
  bool closed_ = false;
};

}  // namespace service::util::pool
