#include "internal/app/api/call_lanes.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "service/logger/logger.h"

namespace app::api {

namespace logger = service::logger;

namespace {
constexpr std::size_t kPieceOverhead = 256;
}

CallLanes::CallLanes(std::size_t threads, std::size_t per_project, std::size_t budget_bytes)
    : per_project_(std::max<std::size_t>(per_project, 1)), budget_(std::max<std::size_t>(budget_bytes, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

CallLanes::~CallLanes() { Stop(); }

bool CallLanes::Run(const std::string& project, const std::string& key, std::size_t bytes,
                    std::function<void()> f, bool counted) {
  bytes += kPieceOverhead;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // The budget is the project's own, so one project whose calls hang
    // never drops another's work; work is always taken when nothing of the
    // project waits, whatever it weighs.
    Waits& waits = waits_[project];
    if (waits.bytes + bytes > budget_ && waits.pieces > 0) {
      dropped_.Add();
      return false;
    }
    std::string lane_key = LaneKey(project, key);
    if (key.empty()) lane_key.append("\x01").append(std::to_string(next_free_++));
    auto [it, fresh] = lanes_.try_emplace(lane_key);
    Lane& lane = it->second;
    if (fresh) lane.project = project;
    if (!lane.busy && lane.waiting.empty()) ready_.push_back(lane_key);
    lane.waiting.push_back(Piece{std::move(f), bytes, counted});
    waits.bytes += bytes;
    ++waits.pieces;
    ++waiting_;
    if (counted) ++counted_;
  }
  ready_cv_.notify_one();
  return true;
}

void CallLanes::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The first lane in turn whose project is under its share.
    auto pick = ready_.end();
    ready_cv_.wait(lock, [&] {
      if (stopped_) return true;
      pick = std::find_if(ready_.begin(), ready_.end(), [&](const std::string& k) {
        auto r = running_.find(lanes_.at(k).project);
        return r == running_.end() || r->second < per_project_;
      });
      return pick != ready_.end();
    });
    if (stopped_) return;
    const std::string key = std::move(*pick);
    ready_.erase(pick);
    Lane& lane = lanes_.at(key);
    Piece piece = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.busy = true;
    const std::string project = lane.project;
    Waits& waits = waits_.at(project);
    waits.bytes -= piece.bytes;
    if (--waits.pieces == 0) waits_.erase(project);
    --waiting_;
    if (piece.counted) --counted_;
    ++running_[project];
    ++busy_;
    lock.unlock();
    try {
      piece.f();
    } catch (const std::exception& e) {
      logger::Errorf("%s", std::string(e.what()));
    } catch (...) {
    }
    piece.f = nullptr;  // released outside the lock
    lock.lock();
    --busy_;
    if (--running_[project] == 0) running_.erase(project);
    Lane& after = lanes_.at(key);
    after.busy = false;
    if (after.waiting.empty()) {
      lanes_.erase(key);
    } else {
      ready_.push_back(key);
    }
    // A finished piece frees one place of its project: this thread looks for
    // work again before it waits, and one more is woken for the lane it
    // re-queued. Waking every thread for each piece only made them rescan.
    ready_cv_.notify_one();
    if (busy_ == 0 && waiting_ == 0) idle_cv_.notify_all();
  }
}

void CallLanes::Stop() {
  std::unordered_map<std::string, Lane> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
  }
  ready_cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lock(mu_);
  dropped.swap(lanes_);
  ready_.clear();
  waiting_ = 0;
  counted_ = 0;
  waits_.clear();
}

std::string CallLanes::LaneKey(const std::string& project, const std::string& key) {
  // Keys are a project's own.
  std::string lane_key = project;
  lane_key.push_back('\0');
  lane_key.append(key);
  return lane_key;
}

bool CallLanes::Idle(const std::string& project, const std::string& key) const {
  std::lock_guard lock(mu_);
  return lanes_.find(LaneKey(project, key)) == lanes_.end();
}

std::size_t CallLanes::Drain(std::chrono::steady_clock::time_point deadline) {
  std::size_t left = 0;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait_until(lock, deadline, [&] { return (busy_ == 0 && waiting_ == 0) || stopped_; });
    left = counted_;
    // Nothing starts after this: what still waits is what was dropped.
    stopped_ = true;
  }
  Stop();
  return left;
}

void CallLanes::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return (busy_ == 0 && waiting_ == 0) || stopped_; });
}

std::size_t CallLanes::Waiting() const {
  std::lock_guard lock(mu_);
  return counted_;
}

}  // namespace app::api
