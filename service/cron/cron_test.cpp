#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/cron/clock.h"

namespace {

namespace sc = service::cron;
using namespace std::chrono_literals;

// A clock the test moves by hand. It also counts the runs in flight (through
// the executor it provides), so the test can wait until every thread of the
// scheduler sleeps until a time still ahead: then nothing more happens until
// the next Advance.
class FakeClock final : public sc::Clock {
 public:
  explicit FakeClock(time_point start) : now_(start) {}

  time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    const int id = Register(deadline);
    // The scheduler's lock is held here, so Advance cannot notify `cv`
    // safely; a short poll sees the new time instead, and the caller
    // re-checks its state after every return.
    if (Now() < deadline) cv.wait_for(lock, 1ms);
    Unregister(id);
  }

  // For jobs that "take" some time.
  void SleepFor(std::chrono::milliseconds d) {
    const time_point until = Now() + d;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    while (Now() < until) WaitUntil(lock, cv, until);
  }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

  std::function<void(std::function<void()>)> Executor() {
    return [this](std::function<void()> run) {
      Active(+1);
      std::thread([this, run = std::move(run)] {
        run();
        Active(-1);
      }).detach();
    };
  }

  // Waits until the timing loop and every run in flight sleep until a time
  // still ahead. The test ends every run before the clock goes away.
  void Settle() {
    std::unique_lock lock(mutex_);
    const bool settled = changed_.wait_for(lock, 5s, [&] {
      int sleeping = 0;
      for (const auto& [id, deadline] : waiters_) sleeping += deadline > now_ ? 1 : 0;
      return sleeping == 1 + active_;
    });
    ASSERT_TRUE(settled) << "the scheduler did not settle within 5 s";
  }

  int Active() {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  int Register(time_point deadline) {
    std::lock_guard lock(mutex_);
    waiters_[++last_id_] = deadline;
    changed_.notify_all();
    return last_id_;
  }
  void Unregister(int id) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
    changed_.notify_all();
  }
  void Active(int delta) {
    std::lock_guard lock(mutex_);
    active_ += delta;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_;
  std::map<int, time_point> waiters_;
  int last_id_ = 0;
  int active_ = 0;
};

class CronTest : public ::testing::Test {
 protected:
  // A whole second, one second before the first "every second" run.
  const sc::Clock::time_point start_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1s;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(start_ - 1s);

  sc::CronOptions Options() {
    sc::CronOptions options;
    options.clock = clock_;
    options.executor = clock_->Executor();
    return options;
  }

  // Offset of the clock from start_.
  std::chrono::milliseconds Elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start_);
  }
};

TEST_F(CronTest, ARunDueWhileThePreviousIsBusyIsSkipped) {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> runs;
  {
    sc::Cron cron(Options());
    cron.AddFunc("0/1 * * * * ?", [&] {
      {
        std::lock_guard lock(mutex);
        runs.push_back(Elapsed());
      }
      clock_->SleepFor(2500ms);
    });
    cron.Start();
    clock_->Settle();
    // Half-second steps to start_ + 8.5 s, when the run from 6 s has ended.
    for (int step = 0; step < 19; ++step) {
      clock_->Advance(500ms);
      clock_->Settle();
    }
    cron.Stop();
  }
  EXPECT_EQ(runs, (std::vector<std::chrono::milliseconds>{0ms, 3000ms, 6000ms}));
}

TEST_F(CronTest, RunsEachJobOnItsOwnSchedule) {
  std::atomic<int> every_second{0}, every_two{0};
  sc::Cron cron(Options());
  cron.AddFunc("* * * * * ?", [&] { ++every_second; });
  cron.Start();
  // Added while running: scheduled at once.
  const int id = cron.AddFunc("*/2 * * * * ?", [&] { ++every_two; });
  EXPECT_GT(id, 1);
  clock_->Settle();
  for (int i = 0; i < 4; ++i) {
    clock_->Advance(1s);
    clock_->Settle();
  }
  cron.Stop();
  EXPECT_EQ(every_second, 4);
  EXPECT_EQ(every_two, 2);
}

TEST_F(CronTest, ARefusedExpressionAddsNothing) {
  std::atomic<int> runs{0};
  sc::Cron cron(Options());
  EXPECT_THROW(cron.AddFunc("* * * * *", [&] { ++runs; }), std::runtime_error);
  cron.Start();
  clock_->Settle();
  clock_->Advance(2s);
  clock_->Settle();
  cron.Stop();
  EXPECT_EQ(runs, 0);
}

TEST_F(CronTest, NoRunStartsAfterStop) {
  std::atomic<int> runs{0};
  sc::Cron cron(Options());
  cron.AddFunc("* * * * * ?", [&] { ++runs; });
  cron.Start();
  clock_->Settle();
  clock_->Advance(1s);
  clock_->Settle();
  ASSERT_EQ(runs, 1);
  cron.Stop();
  clock_->Advance(5s);
  cron.Stop();  // a second stop is harmless
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock_->Active(), 0);
}

// A job that blocks until the test opens its gate, on the default executor.
struct Gate {
  std::promise<void> started, open, finished;
};

// A job that says it started, then holds until the gate opens.
std::function<void()> GatedJob(const std::shared_ptr<Gate>& gate) {
  return [gate, open = gate->open.get_future().share()] {
    gate->started.set_value();
    open.wait();
    gate->finished.set_value();
  };
}

TEST_F(CronTest, StopWaitsForARunInProgress) {
  auto gate = std::make_shared<Gate>();
  sc::CronOptions options;
  options.clock = clock_;
  sc::Cron cron(options);
  cron.AddFunc("* * * * * ?", GatedJob(gate));
  cron.Start();
  clock_->Advance(1s);
  ASSERT_EQ(gate->started.get_future().wait_for(5s), std::future_status::ready) << "the job did not start";
  auto finished = gate->finished.get_future();
  auto stopped = std::async(std::launch::async, [&] { cron.Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "Stop returned while the job ran";
  gate->open.set_value();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop did not return after the job ended";
  EXPECT_EQ(finished.wait_for(0s), std::future_status::ready);
}

TEST_F(CronTest, StopGivesUpOnARunAfterItsBound) {
  auto gate = std::make_shared<Gate>();
  sc::CronOptions options;
  options.clock = clock_;
  options.stop_wait = 100ms;
  auto finished = gate->finished.get_future();
  {
    sc::Cron cron(options);
    cron.AddFunc("* * * * * ?", GatedJob(gate));
    cron.Start();
    clock_->Advance(1s);
    ASSERT_EQ(gate->started.get_future().wait_for(5s), std::future_status::ready) << "the job did not start";
    auto stopped = std::async(std::launch::async, [&] { cron.Stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop waited past its bound";
    EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  }
  // The run outlives the scheduler and ends on its own.
  gate->open.set_value();
  EXPECT_EQ(finished.wait_for(5s), std::future_status::ready);
}

}  // namespace
