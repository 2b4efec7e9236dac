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
  EXPECT_LE(store.calls, 20) << "checks that waited past their deadline still called the store";
  EXPECT_EQ(lane.Waiting(), 0u);
  store.Release();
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

}  // namespace
}  // namespace service::web::engine
