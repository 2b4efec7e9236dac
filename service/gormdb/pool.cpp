#include "service/gormdb/pool.h"

#include <stdexcept>
#include <utility>

namespace service::gormdb {

using Clock = std::chrono::steady_clock;

Pool::Pool(Dial dial) : dial_(std::move(dial)) {}

Pool::~Pool() { Close(); }

Pool::Lease::~Lease() {
  if (conn_) pool_->Return(std::move(conn_), born_);
}

bool Pool::Expired(Clock::time_point born) const {
  return max_lifetime_.count() > 0 && Clock::now() - born >= max_lifetime_;
}

Pool::Lease Pool::Get(const context::Context& ctx) {
  std::deque<Idle> stale;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) throw std::runtime_error("sql: database is closed");
    if (ctx.Done()) throw std::runtime_error(ctx.Err());
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(idle.born) && idle.conn->Alive()) {
        lock.unlock();
        return Lease(shared_from_this(), std::move(idle.conn), idle.born);
      }
      --open_;
      stale.push_back(std::move(idle));
    }
    if (max_open_ <= 0 || open_ < static_cast<std::size_t>(max_open_)) break;
    // Woken by a returned connection; looks at the context every 50 ms.
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(50);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    freed_.wait_until(lock, until);
  }
  ++open_;
  lock.unlock();
  stale.clear();  // closes them outside the lock
  try {
    std::unique_ptr<Conn> conn = dial_();
    return Lease(shared_from_this(), std::move(conn), Clock::now());
  } catch (...) {
    std::lock_guard relock(mutex_);
    --open_;
    freed_.notify_one();
    throw;
  }
}

void Pool::Return(std::unique_ptr<Conn> conn, Clock::time_point born) {
  std::deque<Idle> drop;
  {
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
}

std::deque<Pool::Idle> Pool::TrimLocked() {
  std::deque<Idle> drop;
  const std::size_t keep = max_idle_ > 0 ? static_cast<std::size_t>(max_idle_) : 0;
  while (idle_.size() > keep) {
    drop.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
  return drop;
}

void Pool::SetMaxIdleConns(int n) { SetLimits(n, std::nullopt); }

void Pool::SetMaxOpenConns(int n) { SetLimits(std::nullopt, n); }

void Pool::SetLimits(std::optional<int> idle, std::optional<int> open) {
  std::deque<Idle> drop;
  std::lock_guard lock(mutex_);
  if (idle) max_idle_ = *idle;
  if (open) max_open_ = *open;
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  drop = TrimLocked();
  freed_.notify_all();
}

void Pool::SetConnMaxLifetime(std::chrono::seconds d) {
  std::lock_guard lock(mutex_);
  max_lifetime_ = d;
}

void Pool::Close() {
  std::deque<Idle> drop;
  std::lock_guard lock(mutex_);
  closed_ = true;
  open_ -= idle_.size();
  drop.swap(idle_);
  freed_.notify_all();
}

Pool::Stats Pool::Stat() const {
  std::lock_guard lock(mutex_);
  return Stats{open_, idle_.size()};
}

}  // namespace service::gormdb
