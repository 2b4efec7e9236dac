#include "service/web/engine/check_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service::web::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A store that answers no one until released, honouring the contexts'
// deadlines as the store clients do.
struct Frozen {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  void Call(const context::Context& ctx) {
    if (ctx.Done()) throw std::runtime_error(ctx.Err());
    ++calls;
    std::unique_lock lock(mu);
    cv.wait_until(lock, *ctx.Deadline(), [&] { return released; });
    if (!released) throw std::runtime_error("context deadline exceeded");
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

std::string What(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// A burst far wider than the lane on a store that does not answer: every
// check is answered within about its deadline, most of them (the ones that
// found no thread in time) without a call.
TEST(CheckLane, ABurstOnAFrozenStoreIsAnsweredWithinTheDeadline) {
  Frozen store;
  CheckLane lane(4, 1000);
  constexpr int kBurst = 200;
  std::vector<std::promise<std::pair<std::string, Clock::duration>>> answers(kBurst);
  const auto start = Clock::now();
  for (auto& a : answers) {
    lane.Run(context::Background(), 300ms, [&](const context::Context& ctx) { store.Call(ctx); },
             [&a, start](std::exception_ptr e) { a.set_value({What(e), Clock::now() - start}); });
  }
  for (auto& a : answers) {
    auto f = a.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a check was never answered";
    const auto [what, took] = f.get();
    EXPECT_EQ(what, "context deadline exceeded");
    EXPECT_LT(took, 2s);
  }
  // Threads freed at the first deadlines still reach the checks handed in
  // later, each just before its own deadline: how many depends on how long
  // the burst took to hand in, never most of it.
  EXPECT_LT(store.calls, kBurst / 2) << "checks that waited past their deadline still called the store";
  EXPECT_EQ(lane.Waiting(), 0u);
  store.Release();
}

// Checks answered long before their deadlines, one after another: the
// clock waits for the first deadline while a thread takes that check, and
// the next check wakes it. Under AddressSanitizer a wait that kept reading
// the taken check's deadline fails here.
TEST(CheckLane, ChecksTakenWhileTheClockWaitsForThemLeaveItNothingStale) {
  constexpr int kChecks = 500;
  std::vector<std::promise<std::string>> answers(kChecks);  // outlive the lane
  CheckLane lane(2, 100);
  for (auto& a : answers) {
    lane.Run(context::Background(), 10s, [](const context::Context&) {}, [&a](std::exception_ptr e) {
      a.set_value(What(e));
    });
    auto f = a.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a check was never answered";
    EXPECT_EQ(f.get(), "");
  }
  EXPECT_EQ(lane.Waiting(), 0u);
}

// Full or stopped, a check is answered at once through its own failure
// path (its context already ended); a full one is counted.
TEST(CheckLane, ACheckTheLaneCannotTakeFailsAtOnce) {
  Frozen store;
  CheckLane lane(1, 1);
  std::promise<std::string> first, second, third;
  auto call = [&](const context::Context& ctx) { store.Call(ctx); };
  lane.Run(context::Background(), 10s, call, [&](std::exception_ptr e) { first.set_value(What(e)); });
  for (const auto until = Clock::now() + 5s; store.calls < 1 && Clock::now() < until;) std::this_thread::yield();
  // The one thread holds the first, the second waits: the third is refused.
  lane.Run(context::Background(), 10s, call, [&](std::exception_ptr e) { second.set_value(What(e)); });
  ASSERT_EQ(lane.Waiting(), 1u);
  lane.Run(context::Background(), 10s, call, [&](std::exception_ptr e) { third.set_value(What(e)); });
  EXPECT_EQ(third.get_future().get(), "context canceled");
  EXPECT_EQ(lane.Refused(), 1u);
  store.Release();
  EXPECT_EQ(first.get_future().get(), "");
  EXPECT_EQ(second.get_future().get(), "");
  lane.Stop();
  std::promise<std::string> late;
  lane.Run(context::Background(), 10s, call, [&](std::exception_ptr e) { late.set_value(What(e)); });
  EXPECT_EQ(late.get_future().get(), "context canceled");
}

// One key's checks on a store that hangs hold that key's share only: the
// key gets its threads and places, what is beyond them is refused at once,
// and another key's checks are answered at once beside them, however many
// of the first wait.
TEST(CheckLane, AKeyOnAFrozenStoreHoldsItsShareOnly) {
  Frozen store;
  CheckLane lane(8, 100, 2, 20);
  constexpr int kFlood = 50;
  std::atomic<int> refused{0};
  std::vector<std::promise<std::string>> flood(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    auto& f = flood[i];
    lane.Run(
        "frozen", context::Background(), 10s, [&](const context::Context& ctx) { store.Call(ctx); },
        [&f, &refused](std::exception_ptr e) {
          if (What(e) == "context canceled") ++refused;
          f.set_value(What(e));
        });
    // The first two hold the key's threads before the rest come.
    if (i != 1) continue;
    for (const auto until = Clock::now() + 5s; store.calls < 2 && Clock::now() < until;) std::this_thread::yield();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(store.calls, 2) << "the key ran on more than its threads";
  EXPECT_EQ(lane.Waiting(), 20u) << "the key waited in more than its places";
  EXPECT_EQ(refused, kFlood - 22);
  EXPECT_EQ(lane.Refused(), static_cast<std::uint64_t>(kFlood - 22));

  // Another key, in waves of its places, more checks than the frozen key
  // holds: each runs at once.
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<std::promise<std::string>> other(20);
    for (auto& o : other) {
      lane.Run(
          "other", context::Background(), 10s,
          [](const context::Context& ctx) {
            if (ctx.Done()) throw std::runtime_error(ctx.Err());
          },
          [&o](std::exception_ptr e) { o.set_value(What(e)); });
    }
    for (auto& o : other) {
      auto f = o.get_future();
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "another key's check waited behind the frozen one";
      EXPECT_EQ(f.get(), "");
    }
  }
  EXPECT_EQ(lane.Refused(), static_cast<std::uint64_t>(kFlood - 22));
  EXPECT_EQ(store.calls, 2);
  store.Release();
  for (auto& f : flood) EXPECT_NE(f.get_future().get(), "context deadline exceeded");
}

// Keys with checks waiting take the threads in turns, one check a turn,
// whatever order their checks came in.
TEST(CheckLane, KeysTakeTurns) {
  Frozen gate;
  CheckLane lane(1, 100);
  std::promise<void> held;
  lane.Run(
      "gate", context::Background(), 10s, [&](const context::Context& ctx) { gate.Call(ctx); },
      [&](std::exception_ptr) { held.set_value(); });
  for (const auto until = Clock::now() + 5s; gate.calls < 1 && Clock::now() < until;) std::this_thread::yield();
  std::mutex mu;
  std::string ran;
  std::vector<std::promise<void>> done(9);
  int i = 0;
  for (const char* key : {"a", "a", "a", "b", "b", "b", "c", "c", "c"}) {
    auto& d = done[i++];
    lane.Run(
        key, context::Background(), 10s,
        [&mu, &ran, key](const context::Context&) {
          std::lock_guard lock(mu);
          ran += key;
        },
        [&d](std::exception_ptr) { d.set_value(); });
  }
  gate.Release();
  held.get_future().get();
  for (auto& d : done) d.get_future().get();
  EXPECT_EQ(ran, "abcabcabc");
}

}  // namespace
}  // namespace service::web::engine
