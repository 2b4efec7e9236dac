/*
 * Runs tasks on a thread pool, at most limit_ at a time, with the tasks of one lane one after
 * another in arrival order. Run queues a task and Pump posts it when a slot is free; Execute runs
 * it, then goes on with the same lane or gives the slot back. The queues and counters are guarded
 * by mu_, which is not held while a task runs.
 */
#include "service/mq/handler_pool.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/net/asio.h"

namespace service::mq {

namespace asio = boost::asio;

// Without a pool it makes its own with limit threads, at least one. own_pool_ has to be set before
// pool_, because the move empties pool.
HandlerPool::HandlerPool(std::shared_ptr<asio::thread_pool> pool, std::size_t limit)
    : own_pool_(pool == nullptr),
      pool_(pool ? std::move(pool) : std::make_shared<asio::thread_pool>(std::max<std::size_t>(limit, 1))),
      limit_(std::max<std::size_t>(limit, 1)) {}

HandlerPool::~HandlerPool() { Stop(); }

// Keys may share a lane, as hashes 6 and 7 both become 7; their tasks then merely run one after
// another.
HandlerPool::Lane HandlerPool::KeyLane(std::string_view key) {
  // Odd, so never null (no order) and never a lane of an object's address.
  return reinterpret_cast<Lane>(std::hash<std::string_view>{}(key) | 1u);
}

void HandlerPool::Run(Lane lane, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (lane == nullptr) {
    free_.push_back(std::move(task));
  } else {
    LaneState& state = lanes_[lane];
    // A busy lane is put back by Execute instead, so a lane is listed in ready_ at most once and
    // two of its tasks never run together.
    if (!state.busy && state.waiting.empty()) ready_.push_back(lane);
    state.waiting.push_back(std::move(task));
  }
  Pump();
}

// The caller must hold mu_. Tasks without a lane go before those of the ready lanes.
void HandlerPool::Pump() {
  while (running_ < limit_ && !stopped_) {
    Lane lane = nullptr;
    std::function<void()> task;
    if (!free_.empty()) {
      task = std::move(free_.front());
      free_.pop_front();
    } else if (!ready_.empty()) {
      lane = ready_.front();
      ready_.pop_front();
      LaneState& state = lanes_[lane];
      task = std::move(state.waiting.front());
      state.waiting.pop_front();
      state.busy = true;
    } else {
      return;
    }
    // Counted when posted, not when begun, so a task still waiting inside the pool also takes a
    // slot and holds up Drain and Stop.
    ++running_;
    asio::post(*pool_, [this, lane, task = std::move(task)]() mutable { Execute(lane, std::move(task)); });
  }
}

void HandlerPool::Execute(Lane lane, std::function<void()> task) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    run = !stopped_;
    if (!run) ++skipped_;
  }
  for (;;) {
    if (run) {
      try {
        task();
      } catch (...) {
        // The adapters log their handlers' failures; nothing else reaches here.
      }
    }
    task = nullptr;  // released outside the lock
    std::lock_guard lock(mu_);
    if (lane != nullptr) {
      auto it = lanes_.find(lane);
      if (it != lanes_.end()) {
        LaneState& state = it->second;
        // Nothing else waits for a thread: this one goes on with its lane,
        // which spares a burst of one topic a hand-over to another thread
        // for every message.
        if (!state.waiting.empty() && !stopped_ && free_.empty() && ready_.empty()) {
          task = std::move(state.waiting.front());
          state.waiting.pop_front();
          continue;
        }
        state.busy = false;
        if (state.waiting.empty()) {
          lanes_.erase(it);
        } else if (!stopped_) {
          ready_.push_back(lane);
        }
      }
    }
    --running_;
    Pump();
    if (running_ == 0) idle_.notify_all();
    return;
  }
}

bool HandlerPool::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // With none running, Pump has started everything that waited.
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

// Must not be called from one of the tasks: it waits for running_ to reach 0, and that task is
// counted in it. Only the first call returns the number of dropped tasks; later ones return 0.
std::size_t HandlerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::unordered_map<Lane, LaneState> dropped_lanes;
  std::size_t count = 0;
  {
    std::unique_lock lock(mu_);
    const bool first = !stopped_;
    stopped_ = true;
    dropped.swap(free_);
    for (auto& [lane, state] : lanes_) dropped_lanes[lane].waiting.swap(state.waiting);
    std::erase_if(lanes_, [](const auto& entry) { return !entry.second.busy; });
    ready_.clear();
    idle_.wait(lock, [&] { return running_ == 0; });
    if (first) {
      // Read after the wait, when every posted task has been through Execute and skipped_ no
      // longer changes.
      count = dropped.size() + skipped_;
      for (const auto& [lane, state] : dropped_lanes) count += state.waiting.size();
    }
    if (own_pool_ && !joined_) {
      joined_ = true;
    } else {
      lock.unlock();
      return count;
    }
  }
  // The dropped tasks may hold what their owner releases: outside the lock.
  dropped.clear();
  dropped_lanes.clear();
  pool_->join();
  return count;
}

// Logs whatever the handler throws together with the topic and then returns normally, so one
// failed message does not stop the caller.
void CallHandler(const Handler& handler, const char* failure, std::string_view topic,
                 const std::vector<std::string>& parts, std::string_view payload) {
  try {
    handler(topic, parts, payload);
  } catch (...) {
    logger::WithContext(logger::NewErrorContext(context::Background(), errors::CurrentError()))
        .Errorf("%s: topic=%s", std::string(failure), std::string(topic));
  }
}

}  // namespace service::mq
