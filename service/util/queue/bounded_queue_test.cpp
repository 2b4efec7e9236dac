#include "service/util/queue/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

TEST(BoundedQueueTest, ZeroCapacityIsRefused) { EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument); }

TEST(BoundedQueueTest, BlockedOfferSucceedsOnceATakeMakesRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryOffer(1));
  auto offer = std::async(std::launch::async, [&] { return q.Offer(2, kBound); });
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

  full.Close();
  empty.Close();
  ASSERT_EQ(offer.wait_for(kBound), std::future_status::ready) << "close did not wake the blocked offer";
  EXPECT_FALSE(offer.get());
  ASSERT_EQ(take.wait_for(kBound), std::future_status::ready) << "close did not wake the blocked take";
  EXPECT_FALSE(take.get().has_value());

  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.TryOffer(3));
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
        std::size_t size = q.Size();
        std::size_t seen = max_size.load();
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
        if (!q.Offer(p * kPerProducer + i, kBound)) ++refused;
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();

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

}  // namespace
}  // namespace service::util::queue
