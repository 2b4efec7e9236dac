/*
 * Exercises HandlerPool and CallHandler with real threads, using small helpers in place of sleeps
 * to fix the moments that matter. Gate holds tasks inside the pool, and Running counts how many
 * have started and how many overlap, so a test can look at the pool while it is known to be full.
 * Waits for progress are bounded to ten seconds, so missing progress shows as a failed check.
 * Tasks capture the tests' locals by reference, so those locals have to outlive the HandlerPool,
 * whose destructor waits for the running tasks.
 */
#include "service/mq/handler_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/net/asio.h"
#include "tests/support/log_lines.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a task that arrives after Open pass at once; the gate never closes again.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts tasks running at once and waits, bounded, for a number of them.
class Running {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    // Counts the caller in before comparing, so the peak includes it: with two inside and a peak
    // of 2, a third entry makes it 3.
    most_ = std::max(most_, ++now_);
    ++entered_;
    cv_.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --now_;
    cv_.notify_all();
  }
  // Waits on the total of entries, which Leave doesn't lower, so tasks that have already ended
  // still count. False means fewer than n started within ten seconds.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  int most_ = 0;
  int entered_ = 0;
};

TEST(HandlerPool, RunsAtMostItsLimitOnASharedPoolAndEveryTaskInTheEnd) {
  auto shared = std::make_shared<boost::asio::thread_pool>(8);
  Running running;
  Gate gate;
  {
    HandlerPool handlers(shared, 3);
    for (int i = 0; i < 20; ++i) {
      handlers.Run(nullptr, [&] {
        running.Enter();
        gate.Wait();
        running.Leave();
      });
    }
    ASSERT_TRUE(running.WaitEntered(3)) << "the first tasks never started";
    // The pool's other five threads stay free for anyone else.
    std::atomic<bool> other{false};
    std::promise<void> other_done;
    boost::asio::post(*shared, [&] {
      other = true;
      other_done.set_value();
    });
    ASSERT_EQ(other_done.get_future().wait_for(10s), std::future_status::ready) << "the limit did not leave room";
    // The gate is still closed, so none of the three has left: a fourth entry could only come from
    // exceeding the limit.
    EXPECT_EQ(running.Entered(), 3) << "more tasks started than the limit";
    gate.Open();
    // Has to come before the scope ends, because the destructor drops tasks that are still
    // waiting.
    ASSERT_TRUE(running.WaitEntered(20)) << "tasks were left waiting";
  }
  EXPECT_EQ(running.Most(), 3);
  shared->join();
}

TEST(HandlerPool, TasksOfOneLaneRunInOrderOneAtATimeBesideOtherLanes) {
  auto shared = std::make_shared<boost::asio::thread_pool>(4);
  std::mutex mu;
  std::vector<int> a_order, b_order;
  Running a_running, done;
  {
    HandlerPool handlers(shared, 4);
    int a = 0, b = 0;
    for (int i = 0; i < 200; ++i) {
      // The addresses of a and b serve only as two distinct lane identities; their values are not
      // read.
      handlers.Run(&a, [&, i] {
        a_running.Enter();
        {
          std::lock_guard lock(mu);
          a_order.push_back(i);
        }
        a_running.Leave();
        // Comes last in the task, so a count of 400 (200 per lane) means every append has been
        // made.
        done.Enter();
      });
      handlers.Run(&b, [&, i] {
        {
          std::lock_guard lock(mu);
          b_order.push_back(i);
        }
        done.Enter();
      });
    }
    ASSERT_TRUE(done.WaitEntered(400)) << "tasks were left waiting";
  }
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  // Read without the mutex: the pool's destructor has already waited for the tasks that write
  // here.
  EXPECT_EQ(a_order, want);
  EXPECT_EQ(b_order, want);
  EXPECT_EQ(a_running.Most(), 1) << "two tasks of one lane ran at once";
  shared->join();
}

TEST(HandlerPool, StopWaitsForTheRunningTaskDropsTheWaitingAndLeavesTheSharedPoolRunning) {
  auto shared = std::make_shared<boost::asio::thread_pool>(2);
  Running running;
  Gate gate;
  std::atomic<int> ran{0};
  auto handlers = std::make_unique<HandlerPool>(shared, 1);
  handlers->Run(nullptr, [&] {
    running.Enter();
    gate.Wait();
    ++ran;
  });
  // With a limit of 1 and the first task held at the gate, these five can only wait.
  for (int i = 0; i < 5; ++i) handlers->Run(nullptr, [&] { ++ran; });
  // The first task must be running before Stop is called; otherwise it could be dropped too and
  // the count would not be exactly five.
  ASSERT_TRUE(running.WaitEntered(1));
  std::promise<void> stopped;
  std::size_t dropped = 0;
  std::thread stopper([&] {
    dropped = handlers->Stop();
    stopped.set_value();
  });
  auto stopped_future = stopped.get_future();
  EXPECT_EQ(stopped_future.wait_for(100ms), std::future_status::timeout) << "Stop did not wait for the running task";
  gate.Open();
  ASSERT_EQ(stopped_future.wait_for(10s), std::future_status::ready) << "Stop never returned";
  stopper.join();
  EXPECT_EQ(ran.load(), 1) << "tasks waiting at the stop ran";
  EXPECT_EQ(dropped, 5u) << "the dropped count is not the tasks that never ran";
  EXPECT_EQ(handlers->Stop(), 0u) << "a second stop drops nothing more";
  // Given after the stop, so it must be ignored; the last check of ran, still 1, covers it.
  handlers->Run(nullptr, [&] { ++ran; });
  handlers.reset();

  std::promise<void> after;
  boost::asio::post(*shared, [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready) << "the shared pool stopped with the adapter";
  EXPECT_EQ(ran.load(), 1);
  shared->join();
}

TEST(HandlerPool, WithoutASharedPoolItRunsOnThreadsOfItsOwn) {
  Running running;
  HandlerPool handlers(nullptr, 2);
  for (int i = 0; i < 10; ++i) handlers.Run(nullptr, [&] { running.Enter(); });
  // Waits for all ten before stopping, since Stop would drop those not yet started.
  EXPECT_TRUE(running.WaitEntered(10)) << "tasks were left waiting";
  handlers.Stop();
  handlers.Stop();  // idempotent, its threads joined once
}

// Whatever a handler throws is logged with the message's topic, and the
// call returns: the adapter marks the message as handled.
TEST(CallHandlerTest, AnythingAHandlerThrowsIsLoggedAndEndsTheCall) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    // Text expected somewhere in the log line; what is not a std::exception has no message to
    // show.
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"an int", [] { throw 42; }, "unknown exception"},
      {"a text", [] { throw "text"; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const Handler handler = [&](std::string_view, const std::vector<std::string>&, std::string_view) {
      ++calls;
      c.fail();
    };
    const auto lines = tests::support::LogLinesOf(
        [&] { CallHandler(handler, "MQTT 消息处理错误", "data/p1/t1", {"data", "p1", "t1"}, "{}"); });
    EXPECT_EQ(calls, 1) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].value("msg", ""), "MQTT 消息处理错误: topic=data/p1/t1") << c.name << ": " << lines[0];
    // Searches the whole dumped line, so the check does not depend on which field carries the
    // detail.
    EXPECT_NE(lines[0].dump().find(c.detail), std::string::npos) << c.name << ": " << lines[0];
  }
}

}  // namespace
}  // namespace service::mq
