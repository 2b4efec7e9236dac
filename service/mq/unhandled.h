// The messages a queue adapter read from its broker and never handed to a
// handler: refused by a full hand-off, waiting for a handler, dropped at the
// adapter's release. Over MQTT (QoS 0) and AMQP (acknowledged on receipt)
// the broker has forgotten them, so they are lost; Kafka reads again what it
// did not hand on, and counts nothing here.
//
// The adapter's owner makes it (HandOffOptions::Unhandled) and keeps it, so
// that a stop counts it at any moment of the adapter's release and after it.
//
// Threads: any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace service::mq {

class UnhandledMessages {
 public:
  // A message read from the broker: it counts until it is handed on.
  void Read() { count_.fetch_add(1); }

  // Hands one message on: runs `handlers` (the message's handler calls, which
  // never throw), after which the message no longer counts. Once Freeze has
  // begun nothing is handed on: false, and the message still counts.
  template <class F>
  bool HandOn(F&& handlers) {
    running_.fetch_add(1);
    struct Leave {
      std::atomic<std::size_t>& running;
      ~Leave() { running.fetch_sub(1); }
    } leave{running_};
    if (frozen_.load()) return false;
    handlers();
    count_.fetch_sub(1);
    return true;
  }

  std::uint64_t Count() const { return count_.load(); }

  // The count of a stop cut short, its last: from now on no message is handed
  // on, so none moves from here into what the owner counts next. Waits up to
  // `wait` for the hand-ons in progress (a handler only hands its message on
  // and returns); one still running then is counted here too.
  std::uint64_t Freeze(std::chrono::milliseconds wait) {
    frozen_.store(true);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (running_.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count_.load();
  }

 private:
  // Sequentially consistent: a hand-on sees the freeze, or the freeze sees it running.
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> frozen_{false};
};

}  // namespace service::mq
