// The hand-off between a broker client's reading thread and the handler
// tasks of a queue adapter, and its policy in one place: the reading thread
// never waits. A message that would take the hand-off past its byte bound
// (`HandOffOptions::QueueBytes`) is dropped at once and counted, with a
// warning at most once a second; so the broker is always read and a burst or
// slow handlers cost only what does not fit. A message weighs at most the
// large share (HandOffBudget::LargeShare, three quarters of the bound): one
// larger still is taken (no size is refused for good), but the quarter left
// is everyone else's, so it never takes the room of the small messages of
// other topics beside it, and a second such message is refused while it
// waits. What is held is then at most the bound and one message. The handler tasks
// (handler_pool.h) take in arrival order: messages of one lane (a
// subscription, or over MQTT a topic) one after another.
//
// Threads: Offer on the reading thread; Take on the handler threads; the rest
// from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "service/logger/drop_count.h"
#include "service/util/queue/fifo.h"
#include "service/mq/mq.h"

namespace service::mq {

// What went through a hand-off.
struct HandOffCounters {
  std::uint64_t Received = 0;  // messages read from the broker
  std::uint64_t Dropped = 0;   // refused: the hand-off was full
  std::size_t MaxQueued = 0;   // highest number waiting for a handler
  std::size_t MaxBytes = 0;    // highest number of bytes waiting in the adapter's hand-offs
};

// What a message weighs in the hand-off besides its topic and payload.
inline constexpr std::size_t kMessageOverhead = 64;

// The byte bound of an adapter, shared by all its hand-offs (one per
// subscription over Kafka and AMQP), with the count of what it refused.
class HandOffBudget {
 public:
  // drop_text: the warning of DropCount ("%d" since the last line, "%d" in all).
  HandOffBudget(std::size_t limit, const char* drop_text)
      : limit_(std::max<std::size_t>(limit, 1)), dropped_(drop_text) {}

  // Takes `bytes` from the budget; `alone`: nothing else of the caller is
  // queued, and then a message of any size is taken, so that no size is
  // refused for good. False (counted) when it does not fit; `drops` false:
  // the caller reads the message again later, a refusal is no drop and is
  // not counted.
  bool Reserve(std::size_t bytes, bool alone, bool drops = true) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    for (;;) {
      if (used + bytes > limit_ && !alone) {
        if (drops) dropped_.Add();
        return false;
      }
      if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) break;
    }
    std::size_t seen = max_used_.load(std::memory_order_relaxed);
    while (used + bytes > seen && !max_used_.compare_exchange_weak(seen, used + bytes, std::memory_order_relaxed)) {
    }
    return true;
  }
  void Release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t MaxUsed() const { return max_used_.load(std::memory_order_relaxed); }
  // The most one message weighs: the rest of the bound stays for the others.
  std::size_t LargeShare() const { return limit_ - limit_ / 4; }

  // The hand-offs that take at most their share: the bound split evenly
  // among those that joined, so that one whose handler is stuck or slow
  // leaves the others theirs. Their admission is by the share alone, so
  // while one that was alone still holds more than its share now, what all
  // hold together may pass the bound, by at most what that one held over
  // it; it takes nothing more until it is back within its share.
  void Join() { members_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { members_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t Share() const { return limit_ / std::max<std::size_t>(members_.load(std::memory_order_relaxed), 1); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> members_{0};
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> max_used_{0};
  logger::DropCount dropped_;
};

// The counts and the bound of a hand-off, apart from where its messages
// wait: over MQTT a message waits with its handler task, in the lane of its
// topic (HandlerPool::KeyLane), so that messages of one topic run in arrival
// order while other topics run beside them.
class HandOffGate {
 public:
  // shared: the gate takes at most its share of the budget (HandOffBudget::Share).
  explicit HandOffGate(std::shared_ptr<HandOffBudget> budget, bool shared = false)
      : budget_(std::move(budget)), shared_(shared) {
    if (shared_) budget_->Join();
  }
  ~HandOffGate() {
    if (shared_) budget_->Leave();
  }
  HandOffGate(const HandOffGate&) = delete;
  HandOffGate& operator=(const HandOffGate&) = delete;

  // Counts a message of `bytes` (topic and payload) and takes its weight
  // (at most the budget's large share) from the budget: the weight to give
  // back with Release, or none when it was dropped (counted; `drops` as for
  // HandOffBudget::Reserve) or the gate is closed.
  std::optional<std::size_t> Admit(std::size_t bytes, bool drops = true) {
    received_.fetch_add(1, std::memory_order_relaxed);
    if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    bytes = std::min(bytes + kMessageOverhead, budget_->LargeShare());
    const bool alone = queued_.load(std::memory_order_relaxed) == 0;
    const bool over_share = shared_ && !alone && used_.load(std::memory_order_relaxed) + bytes > budget_->Share();
    // A shared gate is bounded by its share alone: a member that filled the
    // bound before others joined keeps what it holds (and takes nothing
    // more while over its share), and never holds a later member back.
    if (over_share || !budget_->Reserve(bytes, alone || shared_, drops)) {
      if (drops) dropped_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    used_.fetch_add(bytes, std::memory_order_relaxed);
    const std::size_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t seen = max_queued_.load(std::memory_order_relaxed);
    while (queued > seen && !max_queued_.compare_exchange_weak(seen, queued, std::memory_order_relaxed)) {
    }
    return bytes;
  }
  // A message admitted with `weight` was taken by its handler (or dropped at the stop).
  void Release(std::size_t weight) {
    budget_->Release(weight);
    used_.fetch_sub(weight, std::memory_order_relaxed);
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Admits nothing more.
  void Close() { closed_.store(true, std::memory_order_release); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Messages admitted and not yet released.
  std::size_t Waiting() const { return queued_.load(std::memory_order_relaxed); }

  HandOffCounters Counters() const {
    return {received_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
            max_queued_.load(std::memory_order_relaxed), budget_->MaxUsed()};
  }

 private:
  const std::shared_ptr<HandOffBudget> budget_;
  const bool shared_;
  std::atomic<std::size_t> used_{0};  // the bytes of this gate's messages
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> max_queued_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// A hand-off whose messages wait in it, in arrival order, for the handler
// tasks of one lane (a subscription over Kafka and AMQP).
template <class T>
class HandOff {
 public:
  explicit HandOff(std::shared_ptr<HandOffBudget> budget, bool shared = false) : gate_(std::move(budget), shared) {}

  // True when `item` (weighing `bytes`) was queued; the caller then schedules
  // one Take. False when it was dropped (counted; `drops` false: the caller
  // keeps `item` and reads it again later, not counted) or the hand-off is
  // closed.
  bool Offer(T&& item, std::size_t bytes, bool drops = true) {
    std::lock_guard lock(mu_);
    const std::optional<std::size_t> weight = gate_.Admit(bytes, drops);
    if (!weight) return false;
    items_.push_back({std::move(item), *weight});
    return true;
  }

  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().first));
    gate_.Release(items_.front().second);
    items_.pop_front();
    return out;
  }

  // Refuses further offers; what is queued can still be taken.
  void Close() { gate_.Close(); }
  bool Closed() const { return gate_.Closed(); }

  HandOffCounters Counters() const { return gate_.Counters(); }

 private:
  mutable std::mutex mu_;
  HandOffGate gate_;
  util::queue::Fifo<std::pair<T, std::size_t>> items_;  // gives back a buffer grown by a burst
};

}  // namespace service::mq
