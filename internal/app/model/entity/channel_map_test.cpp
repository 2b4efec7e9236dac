#include "internal/app/model/entity/channel_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app::model::entity {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a healthy machine; only bounds a broken test.
constexpr auto kBound = 30s;

int IntOf(const DeliveryValue& v) { return std::any_cast<int>(v->Value); }

TEST(ChannelMapTest, RangeOfAProjectWithoutSubscribersReturnsAtOnceAndDeleteOfTheUnknownChangesNothing) {
  ChannelMap m(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  m.Range("nobody", MakeDelivery(1));
  auto q = std::make_shared<DeliveryQueue>(4);
  m.Store("p", "a", q);
  m.Delete("p", "missing");
  m.Delete("other", "a");
  EXPECT_TRUE(m.Contains("p", "a"));
  m.Delete("p", "a");
  EXPECT_EQ(m.Count("p"), 0u);
  m.Range("p", MakeDelivery(1));  // an empty project entry
  EXPECT_EQ(q->Size(), 0u) << "a deleted queue got a value";
}

struct BurstCase {
  int subscribers;
  int burst;
};

class BurstTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(BurstTest, ManySubscribersOfOneProjectReceiveABurstInOrderAndOtherProjectsNothing) {
  const int kSubscribers = GetParam().subscribers;
  const int kBurst = GetParam().burst;
  ChannelMap m;
  std::vector<std::shared_ptr<DeliveryQueue>> queues;
  std::vector<std::future<std::vector<int>>> got;
  for (int i = 0; i < kSubscribers; ++i) {
    auto q = std::make_shared<DeliveryQueue>(16);  // far less than the burst: offers wait for room
    m.Store("p", "r" + std::to_string(i), q);
    queues.push_back(q);
    got.push_back(std::async(std::launch::async, [q] {
      std::vector<int> values;
      while (auto v = q->Take()) values.push_back(IntOf(*v));
      return values;
    }));
  }
  auto other = std::make_shared<DeliveryQueue>(static_cast<std::size_t>(kBurst));
  m.Store("other", "x", other);

  const DeliveryValue shared = MakeDelivery(-1);
  for (int i = 0; i < kBurst; ++i) m.Range("p", MakeDelivery(i));
  for (auto& q : queues) q->Close();

  std::vector<int> want(kBurst);
  for (int i = 0; i < kBurst; ++i) want[i] = i;
  for (auto& f : got) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(f.get(), want);
  }
  EXPECT_EQ(other->Size(), 0u) << "a value reached another project";
}

// A long burst to a few, and a burst to a thousand subscribers of one project.
INSTANTIATE_TEST_SUITE_P(Subscribers, BurstTest, ::testing::Values(BurstCase{8, 2000}, BurstCase{1000, 100}),
                         [](const auto& info) { return std::to_string(info.param.subscribers); });

TEST(ChannelMapTest, EverySubscriberGetsTheSameValueNotACopy) {
  ChannelMap m;
  auto a = std::make_shared<DeliveryQueue>(1);
  auto b = std::make_shared<DeliveryQueue>(1);
  m.Store("p", "a", a);
  m.Store("p", "b", b);
  const DeliveryValue v = MakeDelivery(std::string(1000, 'x'));
  m.Range("p", v);
  EXPECT_EQ(a->TryTake()->get(), v.get());
  EXPECT_EQ(b->TryTake()->get(), v.get());
}

// A subscriber that does not read holds up nobody: the others get the value
// while the fan-out still waits on the full queue.
TEST(ChannelMapTest, AStalledSubscriberDoesNotHoldUpTheOthers) {
  ChannelMap m(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  auto stalled = std::make_shared<DeliveryQueue>(1);
  auto fast = std::make_shared<DeliveryQueue>(1);
  m.Store("p", "stalled", stalled);
  m.Store("p", "fast", fast);
  m.Range("p", MakeDelivery(0));  // fills both
  ASSERT_EQ(IntOf(*fast->TryTake()), 0);

  std::atomic<bool> range_done{false};
  std::thread fan_out([&] {
    m.Range("p", MakeDelivery(1));
    range_done = true;
  });
  auto v = fast->Poll(kBound);
  ASSERT_TRUE(v.has_value()) << "the fast subscriber never got the value";
  EXPECT_EQ(IntOf(*v), 1);
  EXPECT_FALSE(range_done) << "the fan-out ended although the stalled queue had no room";
  // Room at last: the stalled subscriber gets it too, and the fan-out ends.
  EXPECT_EQ(IntOf(*stalled->TryTake()), 0);
  fan_out.join();
  EXPECT_EQ(IntOf(*stalled->TryTake()), 1);
}

TEST(ChannelMapTest, AFullQueueIsSkippedAfterTheOfferGivesUpAndTheOthersGetEverything) {
  ChannelMap m(200ms);
  auto stalled = std::make_shared<DeliveryQueue>(1);
  m.Store("p", "stalled", stalled);
  std::vector<std::shared_ptr<DeliveryQueue>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_shared<DeliveryQueue>(8));
    m.Store("p", "o" + std::to_string(i), others.back());
  }
  for (int i = 0; i < 5; ++i) m.Range("p", MakeDelivery(i));  // each returns: the offer gives up
  ASSERT_EQ(stalled->Size(), 1u);
  EXPECT_EQ(IntOf(*stalled->TryTake()), 0) << "the stalled subscriber keeps only what fitted";
  for (auto& q : others) {
    ASSERT_EQ(q->Size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(IntOf(*q->TryTake()), i);
  }
}

TEST(ChannelMapTest, DeleteWaitsForAFanOutInProgress) {
  ChannelMap m(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  auto stalled = std::make_shared<DeliveryQueue>(1);
  auto fast = std::make_shared<DeliveryQueue>(1);
  m.Store("p", "stalled", stalled);
  m.Store("p", "fast", fast);
  m.Range("p", MakeDelivery(0));
  (void)fast->TryTake();
  std::thread fan_out([&] { m.Range("p", MakeDelivery(1)); });
  // The fast queue got its value: the fan-out holds the lock and waits for
  // room in the stalled queue.
  ASSERT_TRUE(fast->Poll(kBound).has_value());
  int seen_after_delete = -1;
  std::thread leaver([&] {
    m.Delete("p", "stalled");
    // Only the end of the fan-out lets Delete through, and the fan-out ends
    // here only by delivering 1 into the room made below.
    auto v = stalled->TryTake();
    seen_after_delete = v ? IntOf(*v) : -2;
  });
  // Room is made only once the leaver is seen waiting for the lock.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (m.Lock.WritersWaiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(m.Lock.WritersWaiting(), 1) << "the leaver never waited for the fan-out";
  EXPECT_EQ(IntOf(*stalled->TryTake()), 0);  // room
  leaver.join();
  fan_out.join();
  EXPECT_EQ(seen_after_delete, 1) << "Delete returned while a fan-out was still offering";
  EXPECT_FALSE(m.Contains("p", "stalled"));
}

// Subscribers come and go while fan-outs run: after Delete nothing more
// reaches the queue, so closing it after Delete never races an offer.
TEST(ChannelMapTest, ASubscriberLeavingDuringAFanOutGetsNothingAfterItsDelete) {
  ChannelMap m;
  std::atomic<bool> done{false};
  std::atomic<long> fan_outs{0};
  std::thread producer([&] {
    int i = 0;
    while (!done) {
      m.Range("p", MakeDelivery(i++));
      ++fan_outs;
    }
  });
  constexpr int kSubscribers = 8;
  constexpr int kRounds = 50;
  std::atomic<int> late{0};
  std::atomic<int> unobserved{0};
  std::vector<std::thread> subscribers;
  for (int s = 0; s < kSubscribers; ++s) {
    subscribers.emplace_back([&, s] {
      for (int round = 0; round < kRounds; ++round) {
        auto q = std::make_shared<DeliveryQueue>(4096);
        const std::string id = std::to_string(s) + "-" + std::to_string(round);
        m.Store("p", id, q);
        for (int k = 0; k < 3; ++k) (void)q->Poll(kBound);  // takes part in some fan-outs
        m.Delete("p", id);
        const std::size_t size_at_delete = q->Size();
        // Two whole fan-outs begun after the Delete must leave the queue alone.
        const long seen = fan_outs.load();
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (fan_outs.load() < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (fan_outs.load() < seen + 2) ++unobserved;
        if (q->Size() != size_at_delete) ++late;
        q->Close();
      }
    });
  }
  for (auto& t : subscribers) t.join();
  done = true;
  producer.join();
  EXPECT_EQ(unobserved.load(), 0) << "the fan-outs stopped";
  EXPECT_EQ(late.load(), 0) << "a value reached a queue after its Delete";
  EXPECT_EQ(m.Count("p"), 0u);
}

TEST(DataChannelMapTest, AValueReachesOnlyTheSubscriptionsFollowingItsRecord) {
  DataChannelMap m;
  struct Sub {
    const char* id;
    std::optional<DataChannelMap::Records> follows;  // none: stored without Follow
    std::vector<std::string> want;                    // the records of the values it gets, in order
  };
  std::vector<Sub> subs{
      {"r1-only", DataChannelMap::Records{"T1|r1"}, {"r1", ""}},
      {"both", DataChannelMap::Records{"T1|r1", "T1|r2"}, {"r1", "r2", ""}},
      {"other-table", DataChannelMap::Records{"T2|r1"}, {""}},
      {"nothing", DataChannelMap::Records{}, {""}},
      {"unfollowed", std::nullopt, {"r1", "r2", "r3", ""}},
  };
  std::vector<std::shared_ptr<DeliveryQueue>> queues;
  for (const Sub& s : subs) {
    if (s.follows) m.Follow(s.id, std::make_shared<const DataChannelMap::Records>(*s.follows));
    queues.push_back(std::make_shared<DeliveryQueue>(8));
    m.Store("p", s.id, queues.back());
  }
  for (const char* record : {"r1", "r2", "r3", ""}) {
    DataMessageWebsocket e;
    e.TableID = "T1";
    e.Uid = record;  // "": no record id, offered to all (the filter warns)
    m.Range("p", e);
  }
  for (std::size_t i = 0; i < subs.size(); ++i) {
    std::vector<std::string> got;
    while (auto v = queues[i]->TryTake()) got.push_back(DataChannelMap::Get(**v)->Uid);
    EXPECT_EQ(got, subs[i].want) << subs[i].id;
  }

  // Unfollowed, a subscription gets every value again.
  m.Unfollow("nothing");
  DataMessageWebsocket elsewhere;
  elsewhere.TableID = "T9";
  elsewhere.Uid = "x";
  m.Range("p", elsewhere);
  EXPECT_EQ(queues[3]->Size(), 1u);
  EXPECT_EQ(queues[0]->Size(), 0u);
}

}  // namespace
}  // namespace app::model::entity
