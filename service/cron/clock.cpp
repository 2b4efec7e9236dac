/*
 * Supplies the scheduler's real time source: a stateless wrapper of the system clock, built on
 * first use, with one instance shared by every caller.
 */
#include "service/cron/clock.h"

namespace service::cron {
namespace {

class System final : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<System>();
  return clock;
}

}  // namespace service::cron
