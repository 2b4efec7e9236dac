/*
 * Runs jobs at times computed from their schedules. One loop thread sleeps until the earliest due
 * time, hands due jobs to the executor and computes their next times; AddFunc wakes it when the
 * list changes. Jobs and the in-flight count are shared with the runs, so a run can finish after
 * the scheduler is gone. Start and Stop take the lifecycle lock before the state lock, and Stop
 * joins the loop before it waits for runs.
 */
#include "service/cron/cron.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/cron/clock.h"
#include "service/cron/schedule.h"
#include "service/logger/log_context.h"
#include "service/logger/logger.h"

namespace service::cron {
namespace {

// Shared with the runs, which may outlive the scheduler when Stop gives up on them.
struct Job {
  std::function<void()> run;
  std::atomic<bool> busy{false};  // the skip-while-running token
};

struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};

struct Entry {
  int id;
  Schedule schedule;
  std::optional<TimePoint> next;
  std::shared_ptr<Job> job;
};

void LogError(const std::exception& e, std::string_view message) {
  logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", message);
}

}  // namespace

struct Cron::State {
  std::shared_ptr<Clock> clock;
  std::function<void(std::function<void()>)> executor;
  std::chrono::milliseconds stop_wait;

  std::mutex lifecycle;  // serialises Start and Stop
  std::thread loop;

  std::mutex mutex;  // guards what follows; the loop sleeps on `changed`
  std::condition_variable changed;
  bool running = false;
  bool stopping = false;
  int last_id = 0;
  std::vector<Entry> entries;

  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();

  void Dispatch(Entry& e);
  void Loop();
};

void Cron::State::Dispatch(Entry& e) {
  // Testing and taking the token is one atomic step. A job due every second that takes 2.5 s from
  // 0 s is skipped at 1 s and 2 s and runs again at 3 s.
  if (e.job->busy.exchange(true)) return;  // the previous run is still busy: skip
  {
    std::lock_guard lock(in_flight->mutex);
    ++in_flight->count;
  }
  // Captures shared pointers instead of this, because State may be gone when a run ends.
  auto finish = [job = e.job, in_flight = in_flight] {
    job->busy = false;
    std::lock_guard lock(in_flight->mutex);
    --in_flight->count;
    in_flight->done.notify_all();
  };
  try {
    executor([job = e.job, finish] {
      try {
        job->run();
      } catch (const std::exception& err) {
        LogError(err, "定时任务执行错误");
      } catch (...) {
        LogError(std::runtime_error("unknown exception"), "定时任务执行错误");
      }
      finish();
    });
  } catch (const std::exception& err) {
    // The executor refused the run, so the token and the count are given back here; otherwise the
    // job would be skipped from then on and Stop would wait out its full bound.
    finish();
    LogError(err, "定时任务执行错误");
  }
}

void Cron::State::Loop() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    TimePoint now = clock->Now();
    for (Entry& e : entries) {
      if (e.next && *e.next <= now) {
        Dispatch(e);
        // Counted from now, not from the old due time, so after a long delay the job gets one run
        // rather than one for each time missed.
        e.next = e.schedule.Next(now);
      }
    }
    std::optional<TimePoint> earliest;
    for (const Entry& e : entries) {
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    // Waiting releases the lock, which lets AddFunc and Stop in. With nothing scheduled, 24 hours
    // is just a bound that a notification cuts short.
    clock->WaitUntil(lock, changed, earliest ? *earliest : now + std::chrono::hours(24));
  }
}

Cron::Cron() : Cron(CronOptions{}) {}

Cron::Cron(CronOptions options) : state_(std::make_shared<State>()) {
  state_->clock = options.clock ? std::move(options.clock) : SystemClock();
  state_->executor = options.executor ? std::move(options.executor)
                                      : [](std::function<void()> run) { std::thread(std::move(run)).detach(); };
  state_->stop_wait = options.stop_wait;
}

Cron::~Cron() {
  try {
    Stop();
  } catch (const std::exception& e) {
    LogError(e, "定时器停止错误");
  }
}

int Cron::AddFunc(const std::string& expression, std::function<void()> job) {
  // Parsed before anything is touched, so a refused expression uses up no id.
  Schedule schedule = ParseSchedule(expression);
  auto shared_job = std::make_shared<Job>();
  shared_job->run = std::move(job);
  std::lock_guard lock(state_->mutex);
  const int id = ++state_->last_id;
  std::optional<TimePoint> next;
  if (state_->running) next = schedule.Next(state_->clock->Now());
  state_->entries.push_back(Entry{id, schedule, next, std::move(shared_job)});
  state_->changed.notify_all();
  return id;
}

void Cron::Start() {
  std::lock_guard life(state_->lifecycle);
  std::lock_guard lock(state_->mutex);
  if (state_->running) return;
  state_->running = true;
  state_->stopping = false;
  const TimePoint now = state_->clock->Now();
  // Due times are computed afresh, so those that passed while the scheduler was stopped are not
  // made up.
  for (Entry& e : state_->entries) e.next = e.schedule.Next(now);
  state_->loop = std::thread([state = state_.get()] { state->Loop(); });
}

void Cron::Stop() {
  std::lock_guard life(state_->lifecycle);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->running) return;
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Joined without the state lock, which the loop needs to see stopping and leave.
  state_->loop.join();
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }
  InFlight& in_flight = *state_->in_flight;
  std::unique_lock lock(in_flight.mutex);
  if (!in_flight.done.wait_for(lock, state_->stop_wait, [&] { return in_flight.count == 0; })) {
    LogError(std::runtime_error(std::to_string(in_flight.count) + " job(s) still running"), "定时器停止错误");
  }
}

std::unique_ptr<Cron> InitCron() {
  auto cron = std::make_unique<Cron>();
  cron->Start();
  return cron;
}

}  // namespace service::cron
