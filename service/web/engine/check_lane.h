// Checks that wait on another process before a request or a new websocket
// connection may go on (a token's revocation lookup, a user's permissions),
// run on a few threads of the lane's own: a burst of them on a store that
// stops answering holds those threads, never the worker pool that every
// request's chain and every session's blocking call share.
//
// Each check runs under a context that ends `timeout` after it was handed
// in, the wait for a thread included. One still waiting when its context
// ends is not left in the queue: it runs at once on the lane's clock thread
// with that ended context, so its calls fail without I/O (the store clients
// test the context before they dial or send) and it is answered within its
// deadline whatever the store does. A check therefore must make no call that
// ignores its context. When `capacity` checks wait, a further one runs at
// once with an ended context as well, and is counted and logged.
//
// Threads: Run from any thread; `done` runs on a thread of the lane, or on
// the caller's when the check is refused at once (full or stopped), and must
// only hand the news on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/context/context.h"
#include "service/logger/drop_count.h"

namespace service::web::engine {

class CheckLane {
 public:
  using Work = std::function<void(const context::Context& ctx)>;
  using Done = std::function<void(std::exception_ptr)>;

  CheckLane(std::size_t threads, std::size_t capacity);
  ~CheckLane();  // Stop()
  CheckLane(const CheckLane&) = delete;
  CheckLane& operator=(const CheckLane&) = delete;

  // Runs work(ctx), ctx ending at `timeout` from now (or with `parent`),
  // then done(what work threw, or null).
  void Run(const context::Context& parent, std::chrono::milliseconds timeout, Work work, Done done);
  // Answers what waits (with a cancelled context) and ends the threads once
  // their checks have. Idempotent.
  void Stop();

  std::size_t Waiting() const;
  std::uint64_t Refused() const { return refused_.Total(); }

 private:
  struct Check {
    context::Context ctx;
    std::function<void()> cancel;
    std::chrono::steady_clock::time_point deadline;
    Work work;
    Done done;
  };
  static void Answer(Check& c);
  void Serve();
  // Runs the checks whose context ended while they waited.
  void Expire();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // a check waits, or stop
  std::condition_variable clock_;  // the front's deadline changed, or stop
  std::deque<Check> waiting_;      // in hand-in order
  bool stopped_ = false;
  logger::DropCount refused_{"初始检查的等待队列已满,已直接拒绝 %d 个(共 %d 个)"};
  std::vector<std::thread> threads_;
  std::thread clock_thread_;
};

}  // namespace service::web::engine
