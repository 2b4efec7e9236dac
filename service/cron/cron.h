// The process's one job scheduler (six-field schedules, seconds first, local
// time). The wiring builds and starts it; owners add their jobs.
//
// Threads: AddFunc, Start and Stop are safe from any thread. The timing loop
// runs on a thread of its own; each due run is handed to the executor (by
// default a thread per run). A run due while the previous run of the same job
// is still busy is skipped, so there are at most as many runs in flight as
// jobs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace service::cron {

class Clock;

struct CronOptions {
  std::shared_ptr<Clock> clock;  // none: the system clock
  // Starts one run; none: a thread of its own per run.
  std::function<void(std::function<void()>)> executor;
  // How long Stop waits for runs in progress.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(5)};
};

class Cron {
 public:
  Cron();
  explicit Cron(CronOptions options);
  // Stops.
  virtual ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds `job` under `expression` and returns its entry id; throws
  // std::runtime_error when the expression is refused (nothing is added).
  // A job added while running is scheduled at once.
  int AddFunc(const std::string& expression, std::function<void()> job);
  // Starts the timing loop; does nothing when it runs already.
  void Start();
  // No run starts after this returns. Waits for runs in progress up to
  // `stop_wait`, then logs "定时器停止错误" and leaves them to finish alone.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The started scheduler.
std::unique_ptr<Cron> InitCron();

}  // namespace service::cron
