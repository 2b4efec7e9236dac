// The one bounded queue of the project: producers offer and give up after a
// time when it stays full, consumers take in FIFO order. What a caller does
// when an offer gives up (drop and log, push back, close the peer) is its own
// written-down decision; the queue never grows past its capacity.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace service::util::queue {

template <class T>
class BoundedQueue {
 public:
  // capacity >= 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("bounded queue capacity must be at least 1");
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends value, waiting up to `timeout` for room. False when the time
  // passed or the queue is closed; value is moved from only on success, so the
  // caller still holds it after a refusal.
  template <class Rep, class Period>
  bool Offer(T&& value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!not_full_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Offer without waiting.
  bool TryOffer(T&& value) { return Offer(std::move(value), std::chrono::nanoseconds::zero()); }

  // The oldest item, waiting for one; none once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // The oldest item, waiting up to `timeout`; none when it stayed empty.
  template <class Rep, class Period>
  std::optional<T> Poll(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                          [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // The oldest item if there is one.
  std::optional<T> TryTake() {
    std::unique_lock lock(mutex_);
    return PopLocked();
  }

  // Refuses every later offer and wakes all waiters; items already queued can
  // still be taken.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace service::util::queue
