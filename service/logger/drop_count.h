// A count of things dropped on purpose (a full hand-off, a subscriber that
// fell behind), logged as a warning at most once a second with the count
// since the last line and the total, so an overload is visible without a
// line per message. The flusher (flusher.h) writes the line, within a second
// of the drop, whether or not more drops follow; what is left is written
// when the count goes.
//
// Threads: Add and Total from any thread; Add is one atomic addition.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "service/logger/flusher.h"
#include "service/logger/logger.h"

namespace service::logger {

class DropCount final : detail::Flushable {
 public:
  // what: the warning's text, with %d for the count since the last line and
  // %d for the total, e.g. "MQTT 消息处理队列已满,已丢弃 %d 条(共 %d 条)".
  explicit DropCount(const char* what) : what_(what) { detail::Register(this); }
  // said: the line's detail, asked as the line is written (what the drops
  // waited on: the server and why).
  DropCount(const char* what, std::function<std::string()> said) : what_(what), detail_(std::move(said)) {
    detail::Register(this);
  }
  ~DropCount() {
    detail::Unregister(this);
    Flush();
  }
  DropCount(const DropCount&) = delete;
  DropCount& operator=(const DropCount&) = delete;

  void Add(std::uint64_t n = 1) { total_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  void Flush() override {
    const std::uint64_t total = Total();
    if (total == logged_) return;
    if (detail_) {
      detail::DefaultRef().WithField("detail", detail_()).Warnf(what_, total - logged_, total);
    } else {
      Warnf(what_, total - logged_, total);
    }
    logged_ = total;
  }

  const char* what_;
  const std::function<std::string()> detail_;
  std::atomic<std::uint64_t> total_{0};
  std::uint64_t logged_ = 0;  // the flusher's
};

}  // namespace service::logger
