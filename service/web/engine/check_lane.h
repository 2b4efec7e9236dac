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
// Checks are handed in under a key (a project): the keys with checks
// waiting take the free threads in turns, one check a turn, and one key
// holds at most `share_threads` threads and `share_places` places in the
// queue, so a key whose store hangs or is slow waits on its own share, and
// another key's check finds a thread and a place as if it were alone. A
// check beyond its key's places is refused as one beyond the queue's.
//
// Threads: Run from any thread; `done` runs on a thread of the lane, or on
// the caller's when the check is refused at once (full or stopped), and must
// only hand the news on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/logger/drop_count.h"

namespace service::web::engine {

class CheckLane {
 public:
  using Work = std::function<void(const context::Context& ctx)>;
  using Done = std::function<void(std::exception_ptr)>;

  // share_threads, share_places: what one key may hold (0: the whole lane).
  CheckLane(std::size_t threads, std::size_t capacity, std::size_t share_threads = 0, std::size_t share_places = 0);
  ~CheckLane();  // Stop()
  CheckLane(const CheckLane&) = delete;
  CheckLane& operator=(const CheckLane&) = delete;

  // Runs work(ctx), ctx ending at `timeout` from now (or with `parent`),
  // then done(what work threw, or null).
  void Run(const std::string& key, const context::Context& parent, std::chrono::milliseconds timeout, Work work,
           Done done);
  // Under the key "".
  void Run(const context::Context& parent, std::chrono::milliseconds timeout, Work work, Done done) {
    Run(std::string(), parent, timeout, std::move(work), std::move(done));
  }
  // Answers what waits (with a cancelled context) and ends the threads once
  // their checks have. Idempotent.
  void Stop();

  std::size_t Waiting() const;
  std::uint64_t Refused() const { return refused_.Total(); }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Key;
  struct Check {
    Key* key = nullptr;
    context::Context ctx;
    std::function<void()> cancel;
    Time deadline;
    Work work;
    Done done;
  };
  // A key while it has checks waiting or running.
  struct Key {
    std::string name;                 // its key in keys_
    std::deque<std::uint64_t> order;  // its checks in hand-in order (expired ones are passed over)
    std::size_t waiting = 0;
    std::size_t running = 0;
    bool in_turn = false;  // in turns_
  };
  static void Answer(Check& c);
  void Serve();
  // Runs the checks whose context ended while they waited.
  void Expire();
  // Under the lock: the key takes a turn when it has a check waiting and
  // room in its share of threads.
  void MayTakeTurn(Key& key);
  // Under the lock: a check leaves the queue.
  Check Take(std::uint64_t id);
  // Under the lock: forgets the key once nothing of it waits or runs.
  void MayForget(Key& key);

  const std::size_t capacity_;
  const std::size_t share_threads_;
  const std::size_t share_places_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // a key takes a turn, or stop
  std::condition_variable clock_;  // a deadline came in, or stop
  // The waiting checks by id, their deadlines, and their keys (whose
  // elements stay where they are until erased, so the turns point at them).
  std::unordered_map<std::uint64_t, Check> waiting_;
  std::set<std::pair<Time, std::uint64_t>> deadlines_;
  std::unordered_map<std::string, Key> keys_;
  std::deque<Key*> turns_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
  logger::DropCount refused_{"初始检查的等待队列已满,已直接拒绝 %d 个(共 %d 个)"};
  std::vector<std::thread> threads_;
  std::thread clock_thread_;
};

}  // namespace service::web::engine
