// The connection pool of the SQL client: opens connections on demand, keeps
// at most MaxIdleConns idle ones, lends at most MaxOpenConns at once and
// retires connections older than MaxLifetime. A connection that failed, or
// an idle one the server closed meanwhile (a restart), is dropped and never
// lent again, so calls succeed again once the server is back.
//
// Threads: a Pool is shared by all threads; a lent connection belongs to the
// one thread that holds its Lease.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/context/context.h"
#include "service/gormdb/driver.h"

namespace service::gormdb {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Dial = std::function<std::unique_ptr<Conn>()>;
  explicit Pool(Dial dial);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born)
        : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  // An idle connection that is still alive, else a new one; waits while
  // MaxOpenConns are lent, until the context ends. A closed pool
  // throws "sql: database is closed".
  Lease Get(const context::Context& ctx);

  // 0 or less: none kept (the default before the first call is 2).
  void SetMaxIdleConns(int n);
  // 0 or less: no limit.
  void SetMaxOpenConns(int n);
  // 0 or less: no limit.
  void SetConnMaxLifetime(std::chrono::seconds d);

  // Closes the idle connections; later Gets fail, lent ones close on return.
  void Close();

  struct Stats {
    std::size_t open = 0;
    std::size_t idle = 0;
  };
  Stats Stat() const;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
  };
  void Return(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born);
  bool Expired(std::chrono::steady_clock::time_point born) const;
  void SetLimits(std::optional<int> idle, std::optional<int> open);
  // Idle connections beyond the limit, taken out under the lock.
  std::deque<Idle> TrimLocked();

  const Dial dial_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;
  std::size_t open_ = 0;  // idle, lent and being opened
  int max_idle_ = 2;
  int max_open_ = 0;
  std::chrono::seconds max_lifetime_{0};
  bool closed_ = false;
};

}  // namespace service::gormdb
