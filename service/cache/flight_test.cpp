/*
 * Exercises Flights on one key with a leader held inside its fetch and a second caller that must
 * take over or give up. Blocked fixes the order without sleeps: the second call starts once the
 * leader's fetch has begun, so it finds a running flight.
 */
#include "service/cache/flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace service::cache {
namespace {

using Ptr = std::shared_ptr<const int>;

// A fetch that waits until it is let go, then gives what it was told.
struct Blocked {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool go = false;
  // The wait lets go of mu while it blocks, so AwaitEntered and Go can take it.
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  }
  void AwaitEntered() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; })) << "the fetch never started";
  }
  void Go() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  ~Blocked() { Go(); }
};

// Polls a count kept over all caches, so n must cover every waiter in the process. Wait counts
// itself in while holding the flights' lock, so once the count is seen the waiter already holds
// its flight.
void AwaitWaiters(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::FlightWaiters() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "waiters: " << detail::FlightWaiters() << " of " << n;
    std::this_thread::yield();
  }
}

TEST(FlightsTest, ACancelledFetchIsNotRememberedAndItsWaiterFetchesItself) {
  Flights<int> flights;
  Blocked blocked;
  auto [leader_ctx, cancel] = context::Background().WithCancel();
  std::string leader_error;
  std::thread leader([&, ctx = leader_ctx] {
    try {
      flights.Do(ctx, "k", "%s", [&]() -> Ptr {
        blocked.Enter();
        throw std::runtime_error(ctx.Err());  // what a call gives up with
      });
    } catch (const std::exception& e) {
      leader_error = e.what();
    }
  });
  blocked.AwaitEntered();
  std::atomic<int> fetched{0};
  Ptr got;
  std::thread waiter([&] { got = flights.Do(context::Background(), "k", "%s", [&] {
                             ++fetched;
                             return std::make_shared<const int>(7);
                           }); });
  AwaitWaiters(1);
  // Must come before Go: the fetch reads ctx.Err() once let go, and Lead checks the same context
  // to mark the flight abandoned. Let go first, it could be recorded as failed and its error
  // thrown to the waiter.
  cancel();
  blocked.Go();
  leader.join();
  waiter.join();
  EXPECT_EQ(leader_error, "context canceled");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 7);
  // The abandoned flight sends the waiter round Do's loop again, where it finds no flight and
  // leads its own: fetched goes from 0 to 1.
  EXPECT_EQ(fetched, 1);
}

TEST(FlightsTest, AWaiterGivesUpAtItsOwnDeadlineAndTheFetchGoesOn) {
  Flights<int> flights;
  Blocked blocked;
  std::thread leader([&] {
    flights.Do(context::Background(), "k", "%s", [&] {
      blocked.Enter();
      return std::make_shared<const int>(1);
    });
  });
  blocked.AwaitEntered();
  auto [ctx, cancel] = context::Background().WithTimeout(std::chrono::milliseconds(50));
  std::string text;
  try {
    // The leader stays parked until Go, so only the 50 ms deadline ends this wait; the fetch
    // giving 2 does not run.
    flights.Do(ctx, "k", "查询接口错误,%s", [] { return std::make_shared<const int>(2); });
  } catch (const std::exception& e) {
    text = e.what();
  }
  cancel();
  EXPECT_EQ(text, "查询接口错误,context deadline exceeded");
  blocked.Go();
  leader.join();
  EXPECT_EQ(detail::FlightWaiters(), 0u);
}

}  // namespace
}  // namespace service::cache
