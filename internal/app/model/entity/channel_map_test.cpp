#include "internal/app/model/entity/channel_map.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  ChannelMap m;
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
    auto q = std::make_shared<DeliveryQueue>(16);  // far less than the burst: the overflow keeps the rest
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

// A subscriber that does not read holds up nobody: the fan-out returns at
// once, the others have the value, and the stalled one keeps it in its
// overflow, in order.
TEST(ChannelMapTest, AStalledSubscriberDoesNotHoldUpTheFanOut) {
  ChannelMap m;
  auto stalled = std::make_shared<DeliveryQueue>(1);
  auto fast = std::make_shared<DeliveryQueue>(1);
  m.Store("p", "stalled", stalled);
  m.Store("p", "fast", fast);
  for (int i = 0; i < 5; ++i) {
    m.Range("p", MakeDelivery(i));
    ASSERT_EQ(IntOf(*fast->TryTake()), i);
  }
  ASSERT_EQ(stalled->Size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(IntOf(*stalled->TryTake()), i);
}

TEST(ChannelMapTest, ASubscriberOverItsOverflowBudgetIsCutAndTheOthersGetEverything) {
  ChannelMap m;
  // Room for one frame and an overflow of two 1000-byte messages.
  const DeliveryLimits limits{.Capacity = 1, .OverflowBytes = 2 * (1000 + kDeliveryOverhead)};
  auto stalled = std::make_shared<DeliveryQueue>(limits);
  std::atomic<int> cut{0};
  stalled->OnBehind([&] { ++cut; });
  m.Store("p", "stalled", stalled);
  std::vector<std::shared_ptr<DeliveryQueue>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_shared<DeliveryQueue>(8));
    m.Store("p", "o" + std::to_string(i), others.back());
  }
  for (int i = 0; i < 6; ++i) m.Range("p", MakeDelivery(i, 1000));
  EXPECT_EQ(cut.load(), 1) << "the subscriber over its budget is cut once";
  EXPECT_TRUE(stalled->Behind());
  EXPECT_TRUE(stalled->Closed());
  EXPECT_EQ(stalled->Stats().Overflowed, 1u) << "after the cut the queue refuses, it does not count again";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IntOf(*stalled->TryTake()), i) << "what it kept is still in order";
  for (auto& q : others) {
    ASSERT_EQ(q->Size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(IntOf(*q->TryTake()), i);
  }
}

// A registry whose filter waits for the test, so that a fan-out stays in
// progress as long as the test wants.
class HeldChannelMap : public ChannelMap<> {
 public:
  std::promise<void> entered;
  std::shared_future<void> release;

 protected:
  bool Admits(const std::string&, const DeliveryValue&) const override {
    if (!signalled_.exchange(true)) const_cast<std::promise<void>&>(entered).set_value();
    release.wait();
    return true;
  }

 private:
  mutable std::atomic<bool> signalled_{false};
};

TEST(ChannelMapTest, DeleteWaitsForAFanOutInProgress) {
  HeldChannelMap m;
  std::promise<void> release;
  m.release = release.get_future().share();
  auto q = std::make_shared<DeliveryQueue>(4);
  m.Store("p", "a", q);
  std::thread fan_out([&] { m.Range("p", MakeDelivery(1)); });
  ASSERT_EQ(m.entered.get_future().wait_for(kBound), std::future_status::ready);
  std::atomic<bool> deleted{false};
  std::thread leaver([&] {
    m.Delete("p", "a");
    deleted = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (m.Lock.WritersWaiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(m.Lock.WritersWaiting(), 1) << "the leaver never waited for the fan-out";
  EXPECT_FALSE(deleted);
  release.set_value();
  leaver.join();
  fan_out.join();
  EXPECT_EQ(q->Size(), 1u) << "the fan-out in progress finished its offer before Delete returned";
  EXPECT_FALSE(m.Contains("p", "a"));
}

// A storm of connections leaving while a fan-out holds the lock: one writer
// waits for it, the others' removals are made with its own, so other
// projects' fan-outs wait behind one writer, not one a connection; each
// removes only its own queue.
TEST(ChannelMapTest, LeavingTogetherTakesTheLockOnceForAll) {
  HeldChannelMap m;
  std::promise<void> release;
  m.release = release.get_future().share();
  constexpr int kLeavers = 50;
  std::vector<std::shared_ptr<DeliveryQueue>> queues;
  for (int i = 0; i < kLeavers; ++i) {
    queues.push_back(std::make_shared<DeliveryQueue>(4));
    m.Store("p", std::to_string(i), queues.back());
  }
  auto replaced = std::make_shared<DeliveryQueue>(4);
  m.Store("p", "0", replaced);  // a new subscription under the first one's id: not the first one's to remove
  m.Store("other", "x", std::make_shared<DeliveryQueue>(4));
  std::thread fan_out([&] { m.Range("other", MakeDelivery(1)); });
  ASSERT_EQ(m.entered.get_future().wait_for(kBound), std::future_status::ready);
  std::atomic<int> asked{0};
  std::vector<std::thread> leavers;
  for (int i = 0; i < kLeavers; ++i) {
    leavers.emplace_back([&, i] {
      ++asked;
      m.Delete("p", std::to_string(i), queues[static_cast<std::size_t>(i)].get());
    });
  }
  while (asked < kLeavers) std::this_thread::yield();
  // Each leaver in a lock of its own would be a writer waiting each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int most = 0;
  while (std::chrono::steady_clock::now() < deadline && most <= 1) most = std::max(most, m.Lock.WritersWaiting());
  EXPECT_LE(most, 1) << "writers waiting for the fan-out at once";
  release.set_value();
  for (std::thread& t : leavers) t.join();
  fan_out.join();
  EXPECT_EQ(m.Count("p"), 1u);
  EXPECT_TRUE(m.Contains("p", "0")) << "a leaver removed the queue that replaced its own";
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

// The frame of every field is printed ahead only for a record some
// subscription of the project takes every field of.
TEST(DataChannelMapTest, EveryFieldIsTakenOnlyWhereASubscriptionOfTheRecordTakesIt) {
  using Records = DataChannelMap::Records;
  struct Case {
    const char* name;
    const char* project;  // of the subscription
    Records follows, whole;
    bool want;  // for record T1|r1 of project "p"
  };
  const std::vector<Case> cases{
      {"every field of the record", "p", {"T1|r1"}, {"T1|r1"}, true},
      {"some fields of the record", "p", {"T1|r1"}, {}, false},
      {"every field of another record", "p", {"T1|r1", "T1|r2"}, {"T1|r2"}, false},
      {"every field of the record in another table", "p", {"T2|r1"}, {"T2|r1"}, false},
      {"every field of the record of another project", "q", {"T1|r1"}, {"T1|r1"}, false},
  };
  DataMessageWebsocket e;
  e.TableID = "T1";
  e.Uid = "r1";
  for (const Case& c : cases) {
    DataChannelMap m;
    m.Follow("s", std::make_shared<const Records>(c.follows), std::make_shared<const Records>(c.whole));
    m.Store(c.project, "s", std::make_shared<DeliveryQueue>(8));
    EXPECT_EQ(m.TakesEveryField("p", e), c.want) << c.name;
    m.Delete(c.project, "s");
    EXPECT_FALSE(m.TakesEveryField("p", e)) << c.name << ", once it left";
    m.Unfollow("s");
  }
  // A subscription that follows the record for some fields beside one that
  // takes every field: the frame is wanted.
  DataChannelMap m;
  m.Follow("some", std::make_shared<const Records>(Records{"T1|r1"}));
  m.Follow("all", std::make_shared<const Records>(Records{"T1|r1"}), std::make_shared<const Records>(Records{"T1|r1"}));
  m.Store("p", "some", std::make_shared<DeliveryQueue>(8));
  EXPECT_FALSE(m.TakesEveryField("p", e));
  m.Store("p", "all", std::make_shared<DeliveryQueue>(8));
  EXPECT_TRUE(m.TakesEveryField("p", e));
}

}  // namespace
}  // namespace app::model::entity
