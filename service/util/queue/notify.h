// The one-shot callbacks of the queues' notifying forms (bounded_queue.h and
// the websocket subscribers' delivery queue): each runs on the thread that
// made the change, after the queue's lock is released.
//
// Threads: none of its own; the owning queue's lock guards `running`.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace service::util::queue {

using Notify = std::function<void()>;

// Runs fn with `lock` released, counted in `running`; `idle` is told once
// none runs, so a cancel whose callback was already taken can wait for it.
template <class F>
void RunUnlocked(std::unique_lock<std::mutex>& lock, int& running, std::condition_variable& idle, F&& fn) {
  ++running;
  lock.unlock();
  fn();
  lock.lock();
  if (--running == 0) idle.notify_all();
}

}  // namespace service::util::queue
