#include "internal/app/api/records/held_writes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace app::api {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s;
using Held = HeldWrites<std::vector<int>>;

TEST(HeldWritesTest, WhatIsHeldStaysWithinTheBudgetAndGoesWhenWeighedEmpty) {
  Held held(100, "held: %d dropped (%d in all)");
  {
    Held::Lease a = held.Acquire("a");
    EXPECT_TRUE(a.Weigh(500)) << "the first write held is always kept";
    a->push_back(1);
  }
  {
    Held::Lease b = held.Acquire("b");
    EXPECT_FALSE(b.Weigh(1));
  }
  EXPECT_EQ(held.Dropped(), 1u);
  EXPECT_EQ(held.Keys(), std::vector<std::string>{"a"}) << "a key that holds nothing is listed";
  {
    Held::Lease a = held.Acquire("a");
    ASSERT_EQ(*a, std::vector<int>{1});
    EXPECT_TRUE(a.Weigh(50)) << "less is always kept";
  }
  {
    Held::Lease b = held.Acquire("b");
    EXPECT_TRUE(b.Weigh(40));
  }
  {
    Held::Lease a = held.Acquire("a");
    EXPECT_FALSE(a.Weigh(70)) << "more is refused once the others and it are over the budget";
    EXPECT_EQ(a.Bytes(), 50u);
    EXPECT_EQ(held.Bytes(), 90u);
    EXPECT_EQ(held.Dropped(), 2u);
    a.Weigh(0);
  }
  EXPECT_EQ(held.Keys(), std::vector<std::string>{"b"});
  {
    Held::Lease b = held.Acquire("b");
    EXPECT_FALSE(b.Weigh(101)) << "a key grew over the budget alone";
    EXPECT_TRUE(b.Weigh(100));
    b.Weigh(0);
  }
  Held::Lease c = held.Acquire("c");
  EXPECT_TRUE(c.Weigh(1000)) << "nothing was held";
}

// A key has one writer at a time: the job passes a key by while its lease
// is out, a new write of the key waits for it, and a key that went empty
// meanwhile is handed to the waiter empty.
// The stop's counts: what a key holds is not written, or not known where a
// write of it was cut on the server; while its lease is out, all it counts
// (and what the holder took in hand) is not known, never left out. A queue
// the holder takes from is counted under the same lock, so a write taken
// is counted once.
TEST(HeldWritesTest, TheCountsSeeEveryWriteOnceWhoeverHoldsIt) {
  Held held(1 << 20, "held: %d dropped (%d in all)");
  const auto count = [&](std::size_t queued) {
    const Held::Tally t = held.Count([] {});
    return std::vector<std::size_t>{queued + t.lost, t.unknown};
  };
  std::size_t queued = 4;
  {
    Held::Lease a = held.Acquire("a");
    a.Adopt([&] {
      queued -= 3;
      return std::size_t{3};
    });
    EXPECT_EQ(count(queued), (std::vector<std::size_t>{1, 3})) << "the writes in flight";
    a.Weigh(10);
    a.Count(3, 1);
  }
  EXPECT_EQ(count(queued), (std::vector<std::size_t>{3, 1})) << "held: one cut on the server";
  {
    Held::Lease a = held.TryAcquire("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(count(queued), (std::vector<std::size_t>{1, 3})) << "a locked lease's records are left out";
    a.Weigh(0);
  }
  EXPECT_EQ(count(queued), (std::vector<std::size_t>{1, 0})) << "written: nothing held is counted";
  EXPECT_TRUE(held.Keys().empty());
}

TEST(HeldWritesTest, OneWriterPerKey) {
  Held held(1 << 20, "held: %d dropped (%d in all)");
  auto a = std::make_unique<Held::Lease>(held.Acquire("a"));
  ASSERT_TRUE((*a).Weigh(10));
  (**a).push_back(1);
  EXPECT_FALSE(held.TryAcquire("a")) << "a key whose lease is out was handed out again";
  EXPECT_FALSE(held.TryAcquire("none")) << "a key that holds nothing was handed out";
  {
    Held::Lease other = held.Acquire("b");
    EXPECT_TRUE(other);
  }

  std::promise<void> asked;
  auto waiter = std::async(std::launch::async, [&] {
    asked.set_value();
    Held::Lease again = held.Acquire("a");
    return *again;
  });
  asked.get_future().wait();
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "a second writer of the key went ahead";
  (**a).clear();
  (*a).Weigh(0);
  a.reset();
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready) << "the waiting writer never got the key";
  EXPECT_TRUE(waiter.get().empty());
  EXPECT_TRUE(held.Keys().empty());
}

}  // namespace
}  // namespace app::api
