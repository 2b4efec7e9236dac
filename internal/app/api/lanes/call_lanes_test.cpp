#include "internal/app/api/lanes/call_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app::api {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s;

// While a key's first piece hangs, its later pieces wait and then run in the
// order handed in; other keys, and other projects, go on beside it.
TEST(CallLanesTest, OneKeyInArrivalOrderOthersBesideAHangingPiece) {
  CallLanes lanes(4, 2, 1 << 20);
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> seen;  // written by the lane's pieces, one at a time
  ASSERT_TRUE(lanes.Run("p", "r1", 0, [&] {
    inside.set_value();
    released.wait();
    seen.push_back(0);
  }));
  inside.get_future().wait();
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(lanes.Run("p", "r1", 0, [&seen, i] {
      seen.push_back(i);
      if (i == 50) throw std::runtime_error("one bad piece");
    }));
  }
  std::promise<void> other_key, other_project;
  lanes.Run("p", "r2", 0, [&] { other_key.set_value(); });
  lanes.Run("q", "r1", 0, [&] { other_project.set_value(); });
  EXPECT_EQ(other_key.get_future().wait_for(kBound), std::future_status::ready) << "another key waited";
  EXPECT_EQ(other_project.get_future().wait_for(kBound), std::future_status::ready) << "another project waited";
  EXPECT_TRUE(seen.empty()) << "a later piece ran before the first ended";
  release.set_value();
  std::promise<void> drained;
  lanes.Run("p", "r1", 0, [&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
}

// One project's hanging calls take at most its share of the threads.
TEST(CallLanesTest, AProjectWhoseCallsHangLeavesThreadsToTheOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hanging{0};
  std::promise<void> other;
  // After what its pieces use: its stop, on the way out, waits for them.
  CallLanes lanes(3, 2, 1 << 20);
  for (int i = 0; i < 10; ++i) {
    lanes.Run("stuck", "r" + std::to_string(i), 0, [&] {
      ++hanging;
      released.wait();
    });
  }
  lanes.Run("fine", "x", 0, [&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(kBound), std::future_status::ready)
      << "the hanging project took every thread";
  EXPECT_LE(hanging.load(), 2);
  release.set_value();
}

// The budget is all projects': one project fills it, another under its share
// still gets in, and a flood of project names never holds more than twice
// the budget.
TEST(CallLanesTest, WorkBeyondTheBudgetIsDroppedAndCountedHoweverManyProjects) {
  CallLanes lanes(1, 1, 3000);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> inside;
  lanes.Run("p", "a", 0, [&] {
    inside.set_value();
    released.wait();
  });
  inside.get_future().wait();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += lanes.Run("p", "b", 1000, [] {}) ? 1 : 0;
  EXPECT_EQ(accepted, 2) << "the budget holds two pieces of 1000 bytes and their overhead";
  EXPECT_EQ(lanes.Dropped(), 8u);
  int other = 0;
  for (int i = 0; i < 3; ++i) other += lanes.Run("q", "b", 1000, [] {}) ? 1 : 0;
  EXPECT_EQ(other, 1) << "another project's work was refused for the first one's, or took more than its share";
  int names = 0;
  for (int i = 0; i < 100; ++i) names += lanes.Run("n" + std::to_string(i), "b", 1000, [] {}) ? 1 : 0;
  EXPECT_EQ(names, 1) << "the project names multiplied the budget";
  EXPECT_EQ(lanes.Dropped(), 8u + 2 + 99);
  EXPECT_FALSE(lanes.Idle("p", "b"));
  EXPECT_TRUE(lanes.Idle("p", "c"));
  release.set_value();
  lanes.Stop();
  EXPECT_FALSE(lanes.Run("p", "a", 0, [] {})) << "work after the stop is refused";
}

// A project with a lane for each of many new keys takes turns with the
// others: another project's piece runs next, not behind all of its lanes.
TEST(CallLanesTest, ProjectsTakeTurnsHoweverManyKeysOneHasWaiting) {
  CallLanes lanes(1, 4, 1 << 30);
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> order;  // written by the one thread
  ASSERT_TRUE(lanes.Run("p", "first", 0, [&] {
    inside.set_value();
    released.wait();
  }));
  inside.get_future().wait();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(lanes.Run("p", "n" + std::to_string(i), 0, [&] { order.push_back("p"); }));
  ASSERT_TRUE(lanes.Run("q", "x", 0, [&] { order.push_back("q"); }));
  release.set_value();
  lanes.WaitIdle();
  ASSERT_EQ(order.size(), 10001u);
  EXPECT_LE(std::find(order.begin(), order.end(), "q") - order.begin(), 1)
      << "the other project's piece waited behind the first project's keys";
}

// Many projects keep the one thread busy with work always waiting: a piece
// of a project that comes with one piece now and then runs next, not after a
// turn of each of them.
TEST(CallLanesTest, AQuietProjectTakesTheNextFreeThreadBesideManyBusyOnes) {
  constexpr int kBusy = 10;
  std::mutex mu;
  std::vector<std::string> started;  // the pieces in the order they started
  const auto start = [&](const std::string& who) {
    std::lock_guard lock(mu);
    started.push_back(who);
  };
  CallLanes lanes(1, 4, 1 << 30);
  for (int p = 0; p < kBusy; ++p) {
    for (int i = 0; i < 5000; ++i) {
      const std::string busy = "busy" + std::to_string(p);
      ASSERT_TRUE(lanes.Run(busy, "n" + std::to_string(i), 0, [&, busy] {
        start(busy);
        std::this_thread::sleep_for(200us);
      }));
    }
  }
  const auto all_ran = [&] {
    std::lock_guard lock(mu);
    return std::set<std::string>(started.begin(), started.end()).size() == kBusy;
  };
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!all_ran() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_ran());
  // Pieces started after Run had handed the quiet one in and before it. What
  // starts while this thread waits to hand it in (a slow machine, the lanes'
  // lock) is not counted: only from Run's return on is it among the waiting.
  long most_after = 0;
  const auto size = [&] {
    std::lock_guard lock(mu);
    return static_cast<long>(started.size());
  };
  for (int round = 0; round < 20; ++round) {
    const long before = size();
    std::promise<void> ran;
    ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] {
      start("quiet");
      ran.set_value();
    }));
    const long handed = size();
    ASSERT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
    // Gone from the lanes before it comes again: a piece handed in while
    // its last one still ends waits behind what that one was charged.
    for (const auto gone = std::chrono::steady_clock::now() + kBound; !lanes.Idle("quiet", "r");) {
      ASSERT_LT(std::chrono::steady_clock::now(), gone) << "the quiet project's lane never ended";
      std::this_thread::sleep_for(100us);
    }
    std::lock_guard lock(mu);
    const long at = std::find(started.begin() + before, started.end(), "quiet") - started.begin();
    most_after = std::max(most_after, at - handed);
  }
  lanes.Stop();
  // At most a busy piece the thread took before the quiet one came and that
  // marked its start only after Run returned.
  EXPECT_LE(most_after, 1) << "the quiet project's piece waited behind the busy projects' turns";
}

// A flood's first moment on one thread: a flooder's first piece holds it,
// and 10 more flooders not known yet hand in `pieces` each, noting their
// names in `order` as they run, each taking `each`. The thread goes on at
// `release`.
struct Flood {
  std::promise<void> release;
  std::vector<std::string> order;  // written by the one thread
};

void StartFlood(CallLanes& lanes, Flood& flood, int pieces, std::chrono::milliseconds each) {
  std::promise<void> inside;
  std::shared_future<void> released = flood.release.get_future().share();
  ASSERT_TRUE(lanes.Run("f0", "first", 0, [&inside, released] {
    inside.set_value();
    released.wait();
  }));
  inside.get_future().wait();
  for (int f = 1; f <= 10; ++f) {
    const std::string flooder = "f" + std::to_string(f);
    for (int i = 0; i < pieces; ++i) {
      ASSERT_TRUE(lanes.Run(flooder, "n" + std::to_string(i), 0, [&flood, flooder, each] {
        flood.order.push_back(flooder);
        std::this_thread::sleep_for(each);
      }));
    }
  }
}

// In a flood's first moment no flooder's piece has ended: a project whose
// pieces are known to be quick (from before, its entry long gone) still runs
// next, not after a turn of each flooder, while those not known yet are
// taken for the piece that did end.
TEST(CallLanesTest, AQuietProjectKnownFromBeforeGoesAheadOfFloodersNotKnownYet) {
  CallLanes lanes(1, 4, 1 << 30);
  std::promise<void> before;
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] { before.set_value(); }));
  before.get_future().wait();
  lanes.WaitIdle();
  Flood flood;
  StartFlood(lanes, flood, 20, 0ms);
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] { flood.order.push_back("quiet"); }));
  std::this_thread::sleep_for(20ms);
  flood.release.set_value();
  lanes.WaitIdle();
  const auto& order = flood.order;
  EXPECT_EQ(std::find(order.begin(), order.end(), "quiet") - order.begin(), 0)
      << "the quiet project's piece waited behind flooders whose pieces had run nothing yet";
}

// Many projects not known yet come at once, beside a project known to be
// quick whose second piece comes while its first still waits: the second
// runs within a newcomer of the first, not after the first piece of every
// newcomer, which have been served nothing yet while it has had one piece.
TEST(CallLanesTest, AQuietProjectsNextPieceGoesAheadOfNewcomersThatCameAtOnce) {
  CallLanes lanes(1, 4, 1 << 30);
  // What the pieces take: a slow project's set the typical piece, the quiet one's are quick.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(lanes.Run("slow", "s", 0, [] { std::this_thread::sleep_for(5ms); }));
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [] {}));
  lanes.WaitIdle();
  Flood flood;
  StartFlood(lanes, flood, 3, 2ms);
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] { flood.order.push_back("quiet 1"); }));
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] { flood.order.push_back("quiet 2"); }));
  flood.release.set_value();
  lanes.WaitIdle();
  const auto at = [&](const char* what) {
    return std::find(flood.order.begin(), flood.order.end(), what) - flood.order.begin();
  };
  EXPECT_EQ(at("quiet 1"), 0) << "the quiet project's piece waited behind newcomers";
  EXPECT_LE(at("quiet 2"), 2) << "the quiet project's next piece waited behind the newcomers' first pieces";
}

// A project whose piece has held a thread for a while has been served that
// much, though it was charged little when the piece started (its pieces were
// quick before, or it is not known yet): a quiet project that has held a
// thread for less since goes ahead of its next piece.
TEST(CallLanesTest, APieceStillRunningCountsForWhatItHasHeldSoFar) {
  CallLanes lanes(2, 4, 1 << 30);
  std::promise<void> inside_slow, inside_quiet, release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> order;
  const auto ran = [&](const char* what) {
    std::lock_guard lock(mu);
    order.push_back(what);
  };
  ASSERT_TRUE(lanes.Run("slow", "a", 0, [&] {
    inside_slow.set_value();
    released.wait();
  }));
  inside_slow.get_future().wait();
  // Begun after the slow piece and ended while it runs: it has held a thread for less.
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] {
    inside_quiet.set_value();
    std::this_thread::sleep_for(20ms);
    ran("quiet 1");
  }));
  inside_quiet.get_future().wait();
  ASSERT_TRUE(lanes.Run("slow", "b", 0, [&] { ran("slow"); }));
  ASSERT_TRUE(lanes.Run("quiet", "r", 0, [&] { ran("quiet 2"); }));
  for (const auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (order.size() == 3) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  release.set_value();
  lanes.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"quiet 1", "quiet 2", "slow"}))
      << "the quiet project waited behind a project whose piece held a thread all along";
}

}  // namespace
}  // namespace app::api
