#include "internal/app/model/entity/delivery_queue.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "internal/app/model/entity/channel_map.h"

namespace app::model::entity {
namespace {

using namespace std::chrono_literals;
using Time = DeliveryQueue::Time;

// The queue's clock in these tests: it moves only when a test ages the
// frames, so deadlines are exact and nothing sleeps.
std::atomic<std::int64_t> fake_ns{std::chrono::nanoseconds(1h).count()};
Time FakeNow() { return Time(std::chrono::nanoseconds(fake_ns.load())); }
void Age(std::chrono::milliseconds d) { fake_ns += std::chrono::nanoseconds(d).count(); }

constexpr std::size_t kFrameBytes = 1000;

DeliveryLimits Limits(std::size_t capacity, std::size_t overflow_frames = 1000) {
  return DeliveryLimits{.Capacity = capacity,
                        .OverflowBytes = overflow_frames * (kFrameBytes + kDeliveryOverhead),
                        .GiveUp = 3s,
                        .BehindLimit = 1h};
}

// A queue of many frames that its bytes bound at `queue_frames`.
DeliveryLimits ByBytes(std::size_t queue_frames) {
  DeliveryLimits limits = Limits(1000);
  limits.QueueBytes = queue_frames * (kFrameBytes + kDeliveryOverhead);
  return limits;
}

// What one subscriber's queue sees: offers of the next numbers, the clock
// moving, and takes.
struct Step {
  enum Op { kOffer, kAge, kTake } op;
  int n = 0;  // frames to offer or take (-1: take all)
  std::chrono::milliseconds age{0};
};
Step Offer(int n) { return {Step::kOffer, n}; }
Step Wait(std::chrono::milliseconds d) { return {Step::kAge, 0, d}; }
Step Take(int n) { return {Step::kTake, n}; }
Step TakeAll() { return {Step::kTake, -1}; }

struct Case {
  const char* name;
  DeliveryLimits limits;
  std::vector<Step> steps;
  std::vector<int> delivered;
  std::uint64_t expired = 0;
  std::uint64_t overflowed = 0;
  bool behind = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DeliveryQueueCase : public ::testing::TestWithParam<Case> {};

TEST_P(DeliveryQueueCase, DeliversWhatEnteredAndWhatFoundRoomInTime) {
  const Case& c = GetParam();
  DeliveryQueue q(c.limits, &FakeNow);
  int cut = 0;
  q.OnBehind([&] { ++cut; });
  int next = 0;
  std::vector<int> got;
  for (const Step& s : c.steps) {
    switch (s.op) {
      case Step::kOffer:
        for (int i = 0; i < s.n; ++i) q.Offer(MakeDelivery(next++, kFrameBytes));
        break;
      case Step::kAge:
        Age(s.age);
        break;
      case Step::kTake:
        for (int i = 0; s.n < 0 || i < s.n; ++i) {
          auto v = q.TryTake();
          if (!v) {
            ASSERT_LT(s.n, 0) << "the queue ran empty after " << i << " of " << s.n << " takes";
            break;
          }
          got.push_back(std::any_cast<int>((*v)->Value));
        }
        break;
    }
  }
  EXPECT_EQ(got, c.delivered);
  EXPECT_EQ(q.Stats().Expired, c.expired);
  EXPECT_EQ(q.Stats().Overflowed, c.overflowed);
  EXPECT_EQ(q.Behind(), c.behind);
  EXPECT_EQ(cut, c.behind ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryQueueCase,
    ::testing::Values(
        // In is in: a frame that found room waits as long as the reader takes.
        Case{"WithinCapacityTakenLateIsDelivered", Limits(4), {Offer(4), Wait(60s), TakeAll()}, {0, 1, 2, 3}},
        Case{"OverflowNotMovedInExpires", Limits(2), {Offer(5), Wait(3001ms), TakeAll()}, {0, 1}, 3},
        Case{"OverflowAtItsDeadlineStillMovesIn", Limits(1), {Offer(2), Wait(3s), TakeAll()}, {0, 1}},
        // Moved in before its deadline, then taken long after it.
        Case{"OverflowMovedInBeforeItsDeadlineIsDelivered",
             Limits(2),
             {Offer(4), Wait(1s), Take(2), Wait(60s), TakeAll()},
             {0, 1, 2, 3}},
        // Each waiting frame has its own deadline: 2 waited 3.5 s, 3 and 4 1.5 s.
        Case{"OnlyTheFramesOutOfTimeExpire",
             Limits(2),
             {Offer(3), Wait(2s), Offer(2), Wait(1500ms), TakeAll()},
             {0, 1, 3, 4},
             1},
        // The expired frames are gone: the room they left takes a new frame.
        Case{"AfterAnExpiryANewFrameFindsRoom",
             Limits(2),
             {Offer(4), Wait(4s), Take(1), Offer(1), TakeAll()},
             {0, 1, 4},
             2},
        // The overflow's byte bound: the frame that does not fit is dropped
        // and cuts; what was kept is still taken in order.
        Case{"OverflowOverItsBytesDropsAndCuts", Limits(1, 2), {Offer(5), TakeAll()}, {0, 1, 2}, 0, 1, true},
        // Expired frames free their bytes, so the bound counts only the waiting.
        Case{"ExpiredFramesFreeTheOverflowsBytes",
             Limits(1, 2),
             {Offer(3), Wait(4s), Offer(2), TakeAll()},
             {0, 3, 4},
             2},
        // The queue's bytes bound it as its capacity does: the rest waits in
        // the overflow, and moves in as takes free bytes.
        Case{"BeyondTheQueuesBytesFramesWaitInTheOverflow", ByBytes(2), {Offer(5), Wait(3001ms), TakeAll()}, {0, 1}, 3},
        Case{"TakesFreeBytesForTheOverflowsFrames",
             ByBytes(2),
             {Offer(4), Take(2), Wait(60s), TakeAll()},
             {0, 1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames of different weights: one larger than the queue's bytes is taken
// by an empty queue; a small frame never passes a large one that waits; a
// take moves in as many waiting frames as the bytes it freed hold.
TEST(DeliveryQueueBytesTest, WeightsBoundTheQueueInOrder) {
  DeliveryLimits limits = Limits(100);
  limits.QueueBytes = 3000;
  DeliveryQueue q(limits, &FakeNow);
  const std::size_t weight = kDeliveryOverhead;
  EXPECT_EQ(q.Offer(MakeDelivery(std::string("huge"), 5000)), DeliveryQueue::Offered::kQueued);
  EXPECT_EQ(q.Offer(MakeDelivery(std::string("a"), 1500)), DeliveryQueue::Offered::kQueued);
  EXPECT_EQ(q.Offer(MakeDelivery(std::string("b"), 1000)), DeliveryQueue::Offered::kQueued);
  EXPECT_EQ(q.Offer(MakeDelivery(std::string("c"), 10)), DeliveryQueue::Offered::kQueued);
  EXPECT_EQ(q.Bytes(), 5000 + 1500 + 1000 + 10 + 4 * weight);
  std::vector<std::string> got;
  while (auto v = q.TryTake()) got.push_back(std::any_cast<std::string>((*v)->Value));
  EXPECT_EQ(got, (std::vector<std::string>{"huge", "a", "b", "c"}));
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.Stats().Expired, 0u);
}

// A reader that takes fewer frames than arrive, or none: its overflow never
// drains and keeps losing frames, and after the behind limit of that it is
// cut, however much it still reads.
TEST(DeliveryQueueBehindTest, AReaderWhoseOverflowKeepsExpiringIsCut) {
  for (const int takes_per_second : {1, 0}) {
    SCOPED_TRACE(std::to_string(takes_per_second) + " takes a second");
    DeliveryLimits limits = Limits(2);
    limits.BehindLimit = 10s;
    DeliveryQueue q(limits, &FakeNow);
    int cut = 0;
    q.OnBehind([&] { ++cut; });
    Time first_expiry{};
    Time cut_at{};
    int next = 0;
    for (int second = 0; second < 60 && cut == 0; ++second) {
      q.Offer(MakeDelivery(next++, kFrameBytes));
      q.Offer(MakeDelivery(next++, kFrameBytes));
      for (int i = 0; i < takes_per_second; ++i) (void)q.TryTake();
      if (first_expiry == Time{} && q.Stats().Expired > 0) first_expiry = FakeNow();
      if (cut != 0) cut_at = FakeNow();
      Age(1s);
    }
    ASSERT_EQ(cut, 1) << "a reader that kept losing frames kept its subscription";
    EXPECT_TRUE(q.Behind());
    EXPECT_EQ(q.Offer(MakeDelivery(next, kFrameBytes)), DeliveryQueue::Offered::kClosed);
    // Cut once its expiries span the behind limit (each noticed within a second).
    EXPECT_GE(cut_at - first_expiry, 9s);
    EXPECT_LE(cut_at - first_expiry, 11s);
  }
}

// Frames expire round after round, but the reader drains the overflow each
// time (its last frame moves in), while the queue never has room for an
// offer: it has caught up each round and is not cut.
TEST(DeliveryQueueBehindTest, AReaderThatDrainsItsOverflowBetweenExpiriesIsNotCut) {
  DeliveryLimits limits = Limits(2);
  limits.BehindLimit = 10s;
  DeliveryQueue q(limits, &FakeNow);
  int next = 0;
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i) q.Offer(MakeDelivery(next++, kFrameBytes));
  };
  offer(2);  // full from here on
  for (int round = 0; round < 8; ++round) {
    offer(2);
    Age(4s);
    offer(1);  // the two before it expired
    ASSERT_TRUE(q.TryTake().has_value());
    ASSERT_EQ(q.Size(), 2u) << "round " << round << ": the waiting frame did not move in";
  }
  EXPECT_EQ(q.Stats().Expired, 16u);
  EXPECT_FALSE(q.Behind()) << "a reader that drained its overflow each round was cut";
}

// A frame that finds room needs no clock; the consumer hears of it at once.
TEST(DeliveryQueueTest, ATakeWaiterRunsOnTheOfferAndOnTheClose) {
  DeliveryQueue q(Limits(2), &FakeNow);
  int ready = 0;
  bool closed = true;
  EXPECT_FALSE(q.TakeOrNotify([&] { ++ready; }, &closed).has_value());
  EXPECT_FALSE(closed);
  q.Offer(MakeDelivery(7));
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(std::any_cast<int>((*q.TryTake())->Value), 7);
  EXPECT_FALSE(q.TakeOrNotify([&] { ++ready; }).has_value());
  q.Close();
  EXPECT_EQ(ready, 2);
  EXPECT_FALSE(q.TakeOrNotify(nullptr, &closed).has_value());
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace app::model::entity
