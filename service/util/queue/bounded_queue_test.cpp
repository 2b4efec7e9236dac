/*
 * Exercises BoundedQueue through its blocking, non-blocking and notifying forms: order, capacity,
 * timeouts, closing and cancellation. Tests of blocking calls put the waiting side on its own
 * thread through std::async and watch its future with kBound, so that a missed wake is reported as
 * a timeout. The first two notifying tests stay on one thread, where a callback has finished by
 * the time the offer, take or Close that set it off returns, so plain int counters are enough. The
 * last test races a cancel against an offer on another thread.
 */
#include "service/util/queue/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace service::util::queue {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a healthy machine; only bounds a broken test.
constexpr auto kBound = 30s;

TEST(BoundedQueueTest, KeepsOrderAndRefusesPastCapacityWithoutTakingTheValue) {
  BoundedQueue<std::unique_ptr<std::string>> q(2);
  EXPECT_TRUE(q.TryOffer(std::make_unique<std::string>("a")));
  EXPECT_TRUE(q.Offer(std::make_unique<std::string>("b"), 1ms));

  auto refused = std::make_unique<std::string>("c");
  // std::move is only a cast here; the refusing paths return before push_back, so `refused` can be
  // passed again below and inspected afterwards.
  EXPECT_FALSE(q.TryOffer(std::move(refused)));
  EXPECT_FALSE(q.Offer(std::move(refused), 5ms));
  ASSERT_NE(refused, nullptr) << "a refused offer must leave the value with the caller";
  EXPECT_EQ(*refused, "c");
  EXPECT_EQ(q.Size(), 2u);

  EXPECT_EQ(**q.TryTake(), "a");
  EXPECT_TRUE(q.TryOffer(std::move(refused)));
  EXPECT_EQ(**q.Take(), "b");
  EXPECT_EQ(**q.Poll(1ms), "c");
  EXPECT_FALSE(q.Poll(1ms).has_value());
  EXPECT_FALSE(q.TryTake().has_value());
}

// Long runs of offers and takes, with the queue drained, nearly full and
// half full in between: the storage shifts and is released on the way, and
// no value is lost, repeated or reordered.
TEST(BoundedQueueTest, KeepsOrderThroughBurstsAndDrains) {
  BoundedQueue<std::unique_ptr<int>> q(500);
  int next_in = 0;
  int next_out = 0;
  // An ASSERT inside a lambda leaves only the lambda, not the test, so the size check in the loop
  // below still runs after a failed burst.
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(q.TryOffer(std::make_unique<int>(next_in++)));
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = q.TryTake();
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(**v, next_out++);
    }
  };
  // The queue holds 0, 1, 0, 50, 10, 1, 200 and 0 items after the successive pairs, and twice
  // reaches exactly 500, its capacity. In the second pair Fifo shifts at heads 250, 125 and 64,
  // which leaves one item behind 60 moved-from slots; the third pair then drains it, and the grown
  // buffer is released.
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{
           {1, 1}, {500, 499}, {3, 4}, {200, 150}, {100, 140}, {1, 10}, {499, 300}, {0, 200}}) {
    offer(in);
    take(out);
    EXPECT_EQ(q.Size(), static_cast<std::size_t>(next_in - next_out));
  }
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST(BoundedQueueTest, ZeroCapacityIsRefused) { EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument); }

TEST(BoundedQueueTest, BlockedOfferSucceedsOnceATakeMakesRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryOffer(1));
  auto offer = std::async(std::launch::async, [&] { return q.Offer(2, kBound); });
  // A slow start of the thread cannot fail this check: started or not, the offer has no room until
  // the take below.
  EXPECT_EQ(offer.wait_for(20ms), std::future_status::timeout) << "offer must wait while the queue is full";
  EXPECT_EQ(q.Take(), 1);
  ASSERT_EQ(offer.wait_for(kBound), std::future_status::ready) << "offer still blocked after a take";
  EXPECT_TRUE(offer.get());
  EXPECT_EQ(q.Take(), 2);
}

TEST(BoundedQueueTest, CloseWakesWaitersRefusesOffersAndKeepsQueuedItems) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryOffer(1));
  auto offer = std::async(std::launch::async, [&] { return full.Offer(2, kBound); });
  BoundedQueue<int> empty(1);
  auto take = std::async(std::launch::async, [&] { return empty.Take(); });

  // Close may come before either thread has begun to wait. The result is the same, because the
  // wait predicates test closed_ before blocking.
  full.Close();
  empty.Close();
  ASSERT_EQ(offer.wait_for(kBound), std::future_status::ready) << "close did not wake the blocked offer";
  EXPECT_FALSE(offer.get());
  ASSERT_EQ(take.wait_for(kBound), std::future_status::ready) << "close did not wake the blocked take";
  EXPECT_FALSE(take.get().has_value());

  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.TryOffer(3));
  // Take's wait ends at once on a closed queue, so this gets the queued item and the next call
  // gets none instead of blocking.
  EXPECT_EQ(full.Take(), 1) << "items queued before the close stay takeable";
  EXPECT_FALSE(full.Take().has_value());
}

TEST(BoundedQueueTest, ManyProducersAndConsumersDeliverEachItemOnceWithinCapacity) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr std::size_t kCapacity = 8;
  BoundedQueue<int> q(kCapacity);
  std::atomic<std::size_t> max_size{0};

  std::vector<std::future<std::vector<int>>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(std::async(std::launch::async, [&] {
      std::vector<int> got;
      while (auto v = q.Take()) {
        // Sampled after the take, so the true peak may be missed, but no sample may exceed the
        // capacity.
        std::size_t size = q.Size();
        std::size_t seen = max_size.load();
        // A failed exchange reloads `seen`, so the loop ends once this size is stored or another
        // consumer has recorded one at least as large.
        while (size > seen && !max_size.compare_exchange_weak(seen, size)) {
        }
        got.push_back(*v);
      }
      return got;
    }));
  }
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The values are distinct, from 0 up to 3 * 2000 + 1999 = 7999, which lets the set below
        // expose a repeat.
        if (!q.Offer(p * kPerProducer + i, kBound)) ++refused;
      }
    });
  }
  // The producers must finish before Close, which would refuse their remaining offers. The
  // consumers then drain what is left and stop when Take returns none.
  for (auto& t : producers) t.join();
  q.Close();

  // A multiset keeps repeats, so its size counts takes. One item lost and another taken twice
  // would still give 8000 here, but fewer in the set.
  std::multiset<int> all;
  for (auto& c : consumers) {
    ASSERT_EQ(c.wait_for(kBound), std::future_status::ready) << "a consumer did not end after the close";
    for (int v : c.get()) all.insert(v);
  }
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size()) << "an item was taken twice";
  EXPECT_LE(max_size.load(), kCapacity);
}

// The notifying forms, as an event loop uses them: a registration runs once,
// on the thread that made the change, and never after its cancellation.
TEST(BoundedQueueTest, TakeOrNotifyRunsOnceOnOfferOrCloseAndNotAfterCancel) {
  BoundedQueue<int> q(2);
  int calls = 0;
  EXPECT_EQ(q.TakeOrNotify([&] { ++calls; }), std::nullopt);
  EXPECT_TRUE(q.TryOffer(1));
  // The first offer already emptied the waiter slot, so this one finds nothing to run.
  EXPECT_TRUE(q.TryOffer(2));
  EXPECT_EQ(calls, 1) << "one registration, one call";
  EXPECT_EQ(q.TakeOrNotify([&] { ++calls; }), 1) << "an item waiting is taken without registering";
  EXPECT_EQ(q.TakeOrNotify([&] { ++calls; }), 2);

  // Adding 10 makes a wrongly run callback stand out from the ordinary count: calls would be 11,
  // not 1.
  EXPECT_EQ(q.TakeOrNotify([&] { calls += 10; }), std::nullopt);
  q.CancelTakeNotify();
  EXPECT_TRUE(q.TryOffer(3));
  EXPECT_EQ(calls, 1) << "a cancelled registration ran";

  EXPECT_EQ(q.TakeOrNotify([&] { ++calls; }), 3);
  // Starts as true so that the false expected below must have been written by the call.
  bool closed = true;
  EXPECT_EQ(q.TakeOrNotify([&] { ++calls; }, &closed), std::nullopt);
  EXPECT_FALSE(closed) << "an open empty queue told as closed";
  q.Close();
  EXPECT_EQ(calls, 2) << "Close must wake the consumer";
  EXPECT_EQ(q.TakeOrNotify([&] { ++calls; }, &closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, 3) << "a closed queue answers at once";

  BoundedQueue<int> r(2);
  EXPECT_TRUE(r.TryOffer(5));
  r.Close();
  // Reset because taking an item returns without writing the flag at all.
  closed = false;
  EXPECT_EQ(r.TakeOrNotify([&] { ++calls; }, &closed), 5) << "what was queued before the close is still taken";
  EXPECT_FALSE(closed) << "told closed while an item was taken";
}

TEST(BoundedQueueTest, OfferOrNotifyWaitsForRoomAndLeavesTheValueWhenFull) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  std::uint64_t ticket = 0;
  int woken_a = 0, woken_b = 0;
  // An empty callback is fine: with room it is never registered.
  EXPECT_EQ(q.OfferOrNotify(std::make_unique<int>(1), nullptr, ticket), OfferStatus::kOffered);
  auto held = std::make_unique<int>(2);
  EXPECT_EQ(q.OfferOrNotify(std::move(held), [&] { ++woken_a; }, ticket), OfferStatus::kWaiting);
  ASSERT_NE(held, nullptr) << "a refused offer must leave the value with the caller";
  std::uint64_t ticket_b = 0;
  // A separate ticket variable keeps the first registration's ticket from being overwritten, so
  // the cancel removes just the second.
  EXPECT_EQ(q.OfferOrNotify(std::make_unique<int>(3), [&] { ++woken_b; }, ticket_b), OfferStatus::kWaiting);
  q.CancelOfferNotify(ticket_b);

  ASSERT_NE(q.TryTake(), std::nullopt);
  EXPECT_EQ(woken_a, 1) << "a take must tell the producer waiting for room";
  EXPECT_EQ(woken_b, 0) << "a cancelled producer was told";
  // The wake reserved nothing; the producer has to offer the value it kept again.
  EXPECT_EQ(q.OfferOrNotify(std::move(held), nullptr, ticket), OfferStatus::kOffered);

  EXPECT_EQ(q.OfferOrNotify(std::make_unique<int>(4), [&] { ++woken_a; }, ticket), OfferStatus::kWaiting);
  // The queue is still full here, so this also shows that Close runs the room callbacks without
  // regard to room.
  q.Close();
  EXPECT_EQ(woken_a, 2) << "Close must tell the producers waiting";
  EXPECT_EQ(q.OfferOrNotify(std::make_unique<int>(5), nullptr, ticket), OfferStatus::kClosed);
}

// A cancellation racing the callback: once Cancel returns, the callback is
// neither pending nor running, so what it refers to may be freed.
TEST(BoundedQueueTest, CancelWaitsForACallbackInProgress) {
  // Repeated to meet different interleavings. If the cancel wins, the registration is dropped and
  // `seen` is 0; if the offer has taken the callback, the cancel waits for it and `seen` is 1.
  for (int round = 0; round < 200; ++round) {
    BoundedQueue<int> q(1);
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* counter = alive.get();
    EXPECT_EQ(q.TakeOrNotify([counter] { counter->fetch_add(1); }), std::nullopt);
    std::thread producer([&] { EXPECT_TRUE(q.TryOffer(1)); });
    q.CancelTakeNotify();
    const int seen = counter->load();
    alive.reset();  // the callback must not touch it after Cancel
    // Joined inside the round, since the producer still uses q after its callback has run.
    producer.join();
    EXPECT_LE(seen, 1);
  }
}

}  // namespace
}  // namespace service::util::queue
