// Where a queue adapter's handlers run, and how many at once.
//
// The tasks run on the process's worker pool when the wiring hands one over
// (HandOffOptions::Pool), else on a pool of the adapter's own with `Workers`
// threads. At most `Workers` tasks of the adapter run at once; the others
// wait here. Each task stands for one message already in a byte-bounded
// hand-off, so what waits here is bounded by it: when the handlers fall
// behind, the hand-off fills and drops what does not fit (hand_off.h). Tasks
// of one lane run one after another in the order given; lanes run beside
// each other.
//
// Threads: Run from any thread; the tasks on the pool; Stop from the owner's
// destructor (never from a task).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <string>

#include "service/mq/mq.h"
#include "service/util/queue/fifo.h"

namespace boost::asio {
class thread_pool;
}

namespace service::mq {

class HandlerPool {
 public:
  // Tasks of one lane run in order; null: no order.
  using Lane = const void*;
  // The lane of a key (a topic): keys that share a hash share a lane, which
  // only orders them too.
  static Lane KeyLane(std::string_view key);

  // pool: the shared worker pool; null: one of the pool's own with `limit`
  // threads. limit 0 counts as 1.
  HandlerPool(std::shared_ptr<boost::asio::thread_pool> pool, std::size_t limit);
  ~HandlerPool();  // Stop()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on the pool once it may (after the lane's earlier tasks, within
  // the limit). A task's exception is dropped. Ignored once stopped.
  void Run(Lane lane, std::function<void()> task);
  // Waits until no task runs or waits, at most until `deadline`; false when
  // the deadline came first.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Runs no further task (those waiting are dropped) and waits for the
  // running ones. Idempotent; returns how many tasks the first call dropped
  // (never the ones that ran).
  std::size_t Stop();

 private:
  struct LaneState {
    util::queue::Fifo<std::function<void()>> waiting;  // a lane of one task costs one allocation
    bool busy = false;
  };
  // Starts what may start; called with mu_ held.
  void Pump();
  void Execute(Lane lane, std::function<void()> task);

  const bool own_pool_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> free_;  // tasks without a lane
  std::unordered_map<Lane, LaneState> lanes_;  // lanes with a task running or waiting
  std::deque<Lane> ready_;                  // lanes not busy with tasks waiting, in turn
  std::size_t running_ = 0;                 // posted to the pool and not ended
  std::size_t skipped_ = 0;                 // posted, then not run: the pool stopped first
  bool stopped_ = false;
  bool joined_ = false;  // the own pool, by Stop
};

// Calls one message's handler. Whatever it throws (a std::exception or
// anything else) is logged as "<failure>: topic=<topic>" and the message
// counts as handled: a failing message is not read again.
void CallHandler(const Handler& handler, const char* failure, std::string_view topic,
                 const std::vector<std::string>& parts, std::string_view payload);

}  // namespace service::mq
