/*
 * Gathers bursts of requests into single malloc_trim calls on a background thread. Soon builds the
 * one Trimmer at first use, and Ask raises a flag that Run waits for. The mutex guards both flags
 * and is free during the trim, so asking does not wait for it.
 */
#include "service/util/trim/trim.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace service::util::trim {

namespace {

class Trimmer {
 public:
  Trimmer() : thread_([this] { Run(); }) {}
  ~Trimmer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Ask() {
    {
      std::lock_guard lock(mu_);
      if (asked_) return;
      asked_ = true;
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSettle = std::chrono::milliseconds(200);
  static constexpr auto kEvery = std::chrono::seconds(1);

  void Run() {
    Clock::time_point last{};
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || asked_; });
      if (stop_) return;
      // 200 ms from now, or a second after the last trim ended, whichever is later; only stopping
      // cuts this wait short.
      const auto at = std::max(Clock::now() + kSettle, last + kEvery);
      if (cv_.wait_until(lock, at, [&] { return stop_; })) return;
      // Lowered before the trim, so an ask that arrives while it runs leads to another one.
      asked_ = false;
      lock.unlock();
      malloc_trim(0);
      last = Clock::now();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace

void Soon() {
  static Trimmer trimmer;
  trimmer.Ask();
}

}  // namespace service::util::trim
