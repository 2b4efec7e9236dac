// The bounded hand-off between a broker client's network thread and the
// handler tasks of a queue adapter, and its policy in one place: the network
// thread waits up to `OfferTimeout` for room (reading nothing from the broker
// meanwhile, which pushes back on it), then drops the message with an error
// line. The handler tasks (handler_pool.h) take in arrival order; a handler
// does its work before it returns, so the bound holds end to end.
//
// Threads: Offer on the network thread; Take on the handler threads; the
// rest from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "service/logger/logger.h"
#include "service/mq/mq.h"
#include "service/util/queue/bounded_queue.h"

namespace service::mq {

// What went through a hand-off.
struct HandOffCounters {
  std::uint64_t Received = 0;  // messages read from the broker
  std::uint64_t Dropped = 0;   // given up after OfferTimeout
  std::size_t MaxQueued = 0;   // highest number waiting for a handler
};

template <class T>
class HandOff {
 public:
  explicit HandOff(const HandOffOptions& options)
      : timeout_(options.OfferTimeout), queue_(std::max<std::size_t>(options.QueueCapacity, 1)) {}

  // True when `item` was queued; the caller then schedules one Take. `what`
  // names the message in the drop line.
  bool Offer(T&& item, std::string_view adapter, std::string_view what) {
    ++received_;
    if (!queue_.TryOffer(std::move(item)) && !queue_.Offer(std::move(item), timeout_)) {
      if (queue_.Closed()) return false;
      ++dropped_;
      logger::Errorf("%s 消息等待处理超时,已丢弃: topic=%s", std::string(adapter), std::string(what));
      return false;
    }
    const std::size_t queued = queue_.Size();
    std::size_t seen = max_queued_.load();
    while (queued > seen && !max_queued_.compare_exchange_weak(seen, queued)) {
    }
    return true;
  }

  std::optional<T> Take() { return queue_.TryTake(); }

  // Refuses further offers and wakes a waiting one; what is queued can still be taken.
  void Close() { queue_.Close(); }

  HandOffCounters Counters() const { return {received_.load(), dropped_.load(), max_queued_.load()}; }

 private:
  const std::chrono::milliseconds timeout_;
  util::queue::BoundedQueue<T> queue_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> max_queued_{0};
};

}  // namespace service::mq
