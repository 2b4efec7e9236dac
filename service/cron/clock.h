// The time source of the scheduler: the system clock in the process, a clock
// the test drives in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace service::cron {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Blocks on `cv` (with `lock` held on entry and on return) until `deadline`
  // or a notification. May return early: the caller re-checks its state.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) = 0;
};

std::shared_ptr<Clock> SystemClock();

}  // namespace service::cron
