#include "service/web/engine/check_lane.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "service/logger/logger.h"

namespace service::web::engine {

namespace {

// The deadline's clock beside the context's: a wait is timed on the steady one.
std::chrono::system_clock::duration SystemDuration(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

CheckLane::CheckLane(std::size_t threads, std::size_t capacity) : capacity_(capacity) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Serve(); });
  clock_thread_ = std::thread([this] { Expire(); });
}

CheckLane::~CheckLane() { Stop(); }

void CheckLane::Answer(Check& c) {
  std::exception_ptr failure;
  try {
    c.work(c.ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  if (c.cancel) c.cancel();
  try {
    c.done(failure);
  } catch (const std::exception& e) {
    logger::Errorf("初始检查的结果处理失败:%s", std::string(e.what()));
  }
}

void CheckLane::Run(const context::Context& parent, std::chrono::milliseconds timeout, Work work, Done done) {
  Check c;
  std::tie(c.ctx, c.cancel) = parent.WithTimeout(SystemDuration(timeout));
  c.deadline = std::chrono::steady_clock::now() + timeout;
  c.work = std::move(work);
  c.done = std::move(done);
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && waiting_.size() < capacity_) {
      waiting_.push_back(std::move(c));
      ready_.notify_one();
      clock_.notify_one();
      return;
    }
    if (!stopped_) refused_.Add();
  }
  // Refused: answered at once through the check's own failure path.
  c.cancel();
  Answer(c);
}

void CheckLane::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopped
    Check c = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    Answer(c);
    lock.lock();
  }
}

void CheckLane::Expire() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const Check& c : waiting_) next = std::min(next, c.deadline);
    if (next == std::chrono::steady_clock::time_point::max()) {
      clock_.wait(lock);
    } else {
      clock_.wait_until(lock, next);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Check> late;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->deadline <= now) {
        late.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    if (late.empty()) continue;
    lock.unlock();
    for (Check& c : late) Answer(c);
    lock.lock();
  }
}

void CheckLane::Stop() {
  std::deque<Check> left;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    left.swap(waiting_);
  }
  ready_.notify_all();
  clock_.notify_all();
  for (Check& c : left) {
    c.cancel();
    Answer(c);
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (clock_thread_.joinable()) clock_thread_.join();
  std::lock_guard lock(mu_);
  threads_.clear();
}

std::size_t CheckLane::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace service::web::engine
