// The one bounded queue of the project: producers offer and give up after a
// time when it stays full, consumers take in FIFO order. What a caller does
// when an offer gives up (drop and log, push back, close the peer) is its own
// written-down decision; the queue never grows past its capacity.
//
// Threads: every operation may be called from any thread.
//
// Event loops (a coroutine on a strand) must not block: they use the
// notifying forms, TakeOrNotify and OfferOrNotify. A notification is a
// one-shot callback run on the thread that made the change (an offer, a take
// or Close), after the queue's lock is released; it must only hand the news
// on (post to a strand, signal a condition) and must not call back into the
// queue. A registration that is cancelled is never called after its Cancel
// returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "service/util/queue/fifo.h"
#include "service/util/queue/notify.h"

namespace service::util::queue {

// The outcome of OfferOrNotify.
enum class OfferStatus {
  kOffered,  // appended
  kClosed,   // refused for good
  kWaiting,  // full: the callback runs once when there is room or the queue closes
};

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
    RunTakeWaiter(lock);
    return true;
  }

  // Appends value when there is room (moved from only then). When full,
  // registers `room`, to be called once when an item is taken or the queue
  // closes, and sets `ticket` for CancelOfferNotify; the caller offers again
  // then (another producer may have taken the room first).
  OfferStatus OfferOrNotify(T&& value, Notify room, std::uint64_t& ticket) {
    std::unique_lock lock(mutex_);
    if (closed_) return OfferStatus::kClosed;
    if (items_.size() >= capacity_) {
      ticket = ++next_ticket_;
      offer_waiters_.emplace_back(ticket, std::move(room));
      return OfferStatus::kWaiting;
    }
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    RunTakeWaiter(lock);
    return OfferStatus::kOffered;
  }

  // Drops a registration of OfferOrNotify that has not run yet. After this
  // returns its callback is not called, and is not running (unless the caller
  // is the thread running it).
  void CancelOfferNotify(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    for (auto it = offer_waiters_.begin(); it != offer_waiters_.end(); ++it) {
      if (it->first == ticket) {
        offer_waiters_.erase(it);
        return;
      }
    }
    WaitForNotifiersLocked(lock);
  }

  // The oldest item if there is one; else registers `ready`, to be called
  // once when an item arrives or the queue closes (at once, on this thread,
  // for a queue already closed), and returns none. One consumer: a second
  // registration replaces the first. `closed`, when given, tells whether
  // the queue was closed (and empty) then, without a second look.
  std::optional<T> TakeOrNotify(Notify ready, bool* closed = nullptr) {
    std::unique_lock lock(mutex_);
    if (!items_.empty()) {
      std::optional<T> out = PopLocked();
      RunOfferWaiters(lock);
      return out;
    }
    if (closed != nullptr) *closed = closed_;
    if (closed_) {
      lock.unlock();
      if (ready) ready();
      return std::nullopt;
    }
    take_waiter_ = std::move(ready);
    return std::nullopt;
  }

  // Drops the registration of TakeOrNotify, as CancelOfferNotify does.
  void CancelTakeNotify() {
    std::unique_lock lock(mutex_);
    if (take_waiter_) {
      take_waiter_ = nullptr;
      return;
    }
    WaitForNotifiersLocked(lock);
  }

  // Offer without waiting: false when full or closed (value not moved from).
  bool TryOffer(T&& value) {
    std::unique_lock lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    RunTakeWaiter(lock);
    return true;
  }

  // The oldest item, waiting for one; none once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    std::optional<T> out = PopLocked();
    RunOfferWaiters(lock);
    return out;
  }

  // The oldest item, waiting up to `timeout`; none when it stayed empty.
  template <class Rep, class Period>
  std::optional<T> Poll(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                          [&] { return closed_ || !items_.empty(); });
    std::optional<T> out = PopLocked();
    RunOfferWaiters(lock);
    return out;
  }

  // The oldest item if there is one.
  std::optional<T> TryTake() {
    std::unique_lock lock(mutex_);
    std::optional<T> out = PopLocked();
    RunOfferWaiters(lock);
    return out;
  }

  // Refuses every later offer and wakes all waiters; items already queued can
  // still be taken.
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    RunTakeWaiter(lock);
    RunOfferWaiters(lock, /*all=*/true);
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

  // Runs the consumer's callback outside the lock, as RunOfferWaiters does.
  void RunTakeWaiter(std::unique_lock<std::mutex>& lock) {
    if (!take_waiter_) return;
    RunUnlocked(lock, notifying_, notified_, std::exchange(take_waiter_, nullptr));
  }

  // Runs the producers' room callbacks after a take (or all at Close),
  // outside the lock; a Cancel meanwhile waits until they have run. Every
  // registered producer is told: each offers again, and those that find the
  // queue full again register again.
  void RunOfferWaiters(std::unique_lock<std::mutex>& lock, bool all = false) {
    if (offer_waiters_.empty() || (!all && items_.size() >= capacity_)) return;
    std::vector<std::pair<std::uint64_t, Notify>> waiters;
    waiters.swap(offer_waiters_);
    RunUnlocked(lock, notifying_, notified_, [&] {
      for (auto& w : waiters) {
        if (w.second) w.second();
      }
    });
  }

  // A Cancel whose registration was already taken for running waits until it
  // has run, so the caller may free what the callback refers to.
  void WaitForNotifiersLocked(std::unique_lock<std::mutex>& lock) {
    notified_.wait(lock, [&] { return notifying_ == 0; });
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable notified_;
  Fifo<T> items_;
  bool closed_ = false;
  Notify take_waiter_;
  std::vector<std::pair<std::uint64_t, Notify>> offer_waiters_;
  std::uint64_t next_ticket_ = 0;
  int notifying_ = 0;  // callbacks taken from the lists and running now
};

}  // namespace service::util::queue
