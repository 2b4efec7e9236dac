// A count of things dropped on purpose (a full hand-off, a subscriber that
// fell behind), logged as a warning at most once a second with the count
// since the last line and the total, so an overload is visible without a
// line per message.
//
// Threads: Add and Total from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "service/logger/logger.h"

namespace service::logger {

class DropCount {
 public:
  // what: the warning's text, with %d for the count since the last line and
  // %d for the total, e.g. "MQTT 消息处理队列已满,已丢弃 %d 条(共 %d 条)".
  explicit DropCount(const char* what) : what_(what) {}

  void Add(std::uint64_t n = 1) {
    const std::uint64_t total = total_.fetch_add(n, std::memory_order_relaxed) + n;
    pending_.fetch_add(n, std::memory_order_relaxed);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = last_ms_.load(std::memory_order_relaxed);
    if (now - last < 1000 || !last_ms_.compare_exchange_strong(last, now)) return;
    Warnf(what_, pending_.exchange(0), total);
  }
  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const char* what_;
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::int64_t> last_ms_{-1000000};
};

}  // namespace service::logger
