// The Kafka adapter against the client library's own mock cluster: several
// in-process brokers on loopback that speak the Kafka protocol.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/mq/config.h"
#include "service/mq/kafka.h"
#include "service/mq/mq.h"
#include "tests/mq/inbox.h"
#include "tests/support/net.h"

namespace {

namespace mq = service::mq;
using service::context::Background;
using namespace std::chrono_literals;

using tests::mq::Inbox;
using tests::mq::kWait;
using tests::mq::Message;
using tests::mq::Messages;
using tests::mq::Unique;

// Polls `done` until it holds or kWait passes (the adapter's state cannot be awaited otherwise).
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// librdkafka starts its threads with C11's thrd_create, which this
// ThreadSanitizer does not intercept: the first allocation on such a thread
// (the mock cluster's, a client's) crashes inside the tool's allocator, with
// no code of ours involved. Under the tool, the tests that start them skip.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_MOCK_CLUSTER() \
  GTEST_SKIP() << "librdkafka's threads (thrd_create) are unknown to ThreadSanitizer, which crashes on them"
#else
#define SKIP_WITHOUT_MOCK_CLUSTER() static_cast<void>(0)
#endif

class MockCluster {
 public:
  explicit MockCluster(int brokers) {
    char error[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", error, sizeof error);
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    if (handle_ == nullptr) throw std::runtime_error(error);
    cluster_ = rd_kafka_mock_cluster_new(handle_, brokers);
    if (cluster_ == nullptr) throw std::runtime_error("no mock cluster");
  }
  ~MockCluster() {
    if (probe_ != nullptr) rd_kafka_destroy(probe_);
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }

  std::vector<std::string> Brokers() const {
    std::vector<std::string> out;
    std::string all = rd_kafka_mock_cluster_bootstraps(cluster_);
    for (std::size_t at = 0; at <= all.size();) {
      const std::size_t comma = std::min(all.find(',', at), all.size());
      out.push_back(all.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  }
  void CreateTopic(const std::string& topic, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void SetLeader(const std::string& topic, int partition, int broker) {
    rd_kafka_mock_partition_set_leader(cluster_, topic.c_str(), partition, broker);
  }
  void SetCoordinator(const std::string& group, int broker) {
    rd_kafka_mock_coordinator_set(cluster_, "group", group.c_str(), broker);
  }
  void Down(int broker) { rd_kafka_mock_broker_set_down(cluster_, broker); }
  void Up(int broker) { rd_kafka_mock_broker_set_up(cluster_, broker); }

  // The offset the group committed for the partition (what its next member reads first).
  std::int64_t Committed(const std::string& group, const std::string& topic, int partition) {
    char error[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(cluster_), error, sizeof error);
    rd_kafka_conf_set(conf, "group.id", group.c_str(), error, sizeof error);
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
    EXPECT_EQ(rd_kafka_committed(consumer, list, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    const std::int64_t offset = list->elems[0].offset;
    rd_kafka_topic_partition_list_destroy(list);
    rd_kafka_destroy(consumer);
    return offset;
  }
  // The offset the partition's next message gets.
  std::int64_t High(const std::string& topic, int partition) { return Watermarks(topic, partition).second; }

  // The messages each partition of `topic` holds.
  std::vector<std::int64_t> Counts(const std::string& topic, int partitions) {
    std::vector<std::int64_t> out;
    for (int p = 0; p < partitions; ++p) {
      const auto [low, high] = Watermarks(topic, p);
      out.push_back(high - low);
    }
    return out;
  }

 private:
  std::pair<std::int64_t, std::int64_t> Watermarks(const std::string& topic, int partition) {
    if (probe_ == nullptr) {
      char error[256];
      rd_kafka_conf_t* conf = rd_kafka_conf_new();
      rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(cluster_), error, sizeof error);
      probe_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
    }
    std::int64_t low = 0, high = 0;
    EXPECT_EQ(rd_kafka_query_watermark_offsets(probe_, topic.c_str(), partition, &low, &high, 10000),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    return {low, high};
  }

  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  rd_kafka_t* probe_ = nullptr;
};

mq::Kafka Section(const MockCluster& cluster, const std::string& group) {
  mq::Kafka cfg;
  cfg.Brokers = cluster.Brokers();
  cfg.GroupID = group;
  return cfg;
}

// A member starts at the newest offsets once its assignment is resolved,
// which cannot be awaited from outside: publish "warm" messages until
// `done` says each reader got one.
bool WarmUp(mq::MQ& producer, Inbox& inbox, const std::vector<std::vector<std::string>>& topics,
            const std::function<bool(const Messages&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& parts : topics) producer.Publish(Background(), parts, "warm");
    if (inbox.WaitUntil(done, 500ms)) return true;
  }
  return false;
}

// Under the hash partitioner, keys "a" and "x" take partitions 0 and 1 of two.
constexpr const char* kKeyOfPartition[] = {"a", "x"};

TEST(KafkaTest, TopicAndKeyMappingSplitAndFilters) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  MockCluster cluster(3);
  const std::string topic = Unique("data");
  cluster.CreateTopic(topic, 1);  // one partition: the messages arrive in order
  auto kafka = mq::NewKafkaClient(Section(cluster, Unique("group")));
  Inbox inbox("warm");
  kafka->Consume(Background(), {topic, "#"}, 4, inbox.Handler("all"));
  kafka->ConsumeCloseShare(Background(), {topic, "+"}, -1, inbox.Handler("one"));
  ASSERT_TRUE(WarmUp(*kafka, inbox, {{topic, "w"}},
                     [&](const Messages& m) { return Inbox::Got(m, "all", topic + "/w") && Inbox::Got(m, "one", topic + "/w"); }))
      << "the members did not start reading";

  kafka->Publish(Background(), {topic, "p", "t", "r", "f"}, std::string("v\0\xff", 3));
  kafka->Publish(Background(), {topic, "p", "t"}, "two");
  kafka->Publish(Background(), {topic, ""}, "empty key");
  kafka->Publish(Background(), {topic}, "single part");
  kafka->Publish(Background(), {topic, "p", "t", "x/y"}, "record id with a slash");
  ASSERT_TRUE(inbox.WaitCount("all", 5));
  ASSERT_TRUE(inbox.WaitCount("one", 1));

  const std::vector<Message> all = inbox.Of("all");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].topic, topic + "/p/t/r/f");
  EXPECT_EQ(all[0].parts, (std::vector<std::string>{topic, "p", "t", "r/f"}));
  EXPECT_EQ(all[0].payload, std::string("v\0\xff", 3));
  EXPECT_EQ(all[1].parts, (std::vector<std::string>{topic, "p", "t"}));
  EXPECT_EQ(all[2].topic, topic + "/") << "\"#\" takes an empty key";
  EXPECT_EQ(all[3].topic, topic + "/" + topic) << "a single part is the topic and the key";
  EXPECT_EQ(all[4].parts, (std::vector<std::string>{topic, "p", "t", "x/y"})) << "the last part keeps its slash";
  // "+" takes a key of one level that is not empty; in order, so the last one tells.
  const std::vector<Message> one = inbox.Of("one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].topic, topic + "/" + topic);
  EXPECT_EQ(one[0].parts, (std::vector<std::string>{topic, topic}));

  EXPECT_THROW(kafka->Publish(Background(), {topic, "p/evil", "t"}, "x"), std::invalid_argument);
  for (auto op : std::vector<std::function<void()>>{
           [&] { kafka->Publish(Background(), {}, "x"); },
           [&] { kafka->Consume(Background(), {}, 1, inbox.Handler("x")); },
           [&] { kafka->UnSubscription(Background(), {}); },
       }) {
    try {
      op();
      ADD_FAILURE() << "no parts were accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "topic为空");
    }
  }
}

TEST(KafkaTest, BalancersPlaceKeysByTheirFormulas) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  MockCluster cluster(3);
  struct Case {
    std::string balancer;
    std::optional<std::int32_t> partition;
    std::vector<std::string> keys;
    std::vector<std::int64_t> want;  // messages per partition of 7
    // Round robin: which partition comes first depends on the partition
    // leaders the producer knows when the first message goes, and the library
    // may ask the partitioner again when the topic's metadata arrives late; so
    // only the spread is certain: every partition gets one, none more than two.
    bool spread = false;
  };
  // The key hashes: "a" goes to 6 (Hash), 3 (ReferenceHash), 4 (CRC32);
  // "x" to 0, 2 and 1.
  const std::vector<Case> cases = {
      {"", std::nullopt, {"a", "x"}, {1, 0, 0, 0, 0, 0, 1}},
      {"hash", std::nullopt, {"a"}, {0, 0, 0, 0, 0, 0, 1}},
      {"ReferenceHash", std::nullopt, {"a", "x"}, {0, 0, 1, 1, 0, 0, 0}},
      {"CRC32Balancer", std::nullopt, {"a", "x"}, {0, 1, 0, 0, 1, 0, 0}},
      {"Murmur2Balancer", std::nullopt, {"a", "a", "a", "a", "a", "a", "a", "a"}, {}, true},
      {"CRC32Balancer", 2, {"a", "x"}, {0, 0, 2, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const std::string topic = Unique("balance");
    cluster.CreateTopic(topic, 7);
    mq::Kafka cfg = Section(cluster, "");
    cfg.Balancer = c.balancer;
    cfg.Partition = c.partition;
    auto kafka = mq::NewKafkaClient(cfg);
    for (const std::string& key : c.keys) kafka->Publish(Background(), {topic, key}, "x");
    const std::vector<std::int64_t> counts = cluster.Counts(topic, 7);
    if (c.spread) {
      EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}), 8) << "Balancer \"" << c.balancer << "\"";
      for (std::int64_t n : counts) EXPECT_TRUE(n == 1 || n == 2) << "Balancer \"" << c.balancer << "\" put " << n;
    } else {
      EXPECT_EQ(counts, c.want) << "Balancer \"" << c.balancer << "\"";
    }
  }
}

TEST(KafkaTest, CloseShareGivesEveryAdapterEveryMessageAndTheGroupSharesThem) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  MockCluster cluster(3);
  const std::string shared = Unique("shared");
  const std::string every = Unique("every");
  cluster.CreateTopic(shared, 2);
  cluster.CreateTopic(every, 2);
  const std::string group = Unique("group");
  auto a = mq::NewKafkaClient(Section(cluster, group));
  auto b = mq::NewKafkaClient(Section(cluster, group));
  Inbox inbox("warm");
  a->Consume(Background(), {shared, "#"}, 2, inbox.Handler("a-shared"));
  b->Consume(Background(), {shared, "#"}, 2, inbox.Handler("b-shared"));
  a->ConsumeCloseShare(Background(), {every, "#"}, 2, inbox.Handler("a-every"));
  b->ConsumeCloseShare(Background(), {every, "#"}, 2, inbox.Handler("b-every"));
  // Settled: the shared group's partitions are split between the two members
  // and every member reads.
  ASSERT_TRUE(Eventually([&] {
    const auto sa = a->Stats();
    const auto sb = b->Stats();
    return sa.Partitions + sb.Partitions == 2 + 4 && sa.Partitions == 3;
  })) << "the groups did not settle";
  std::vector<std::vector<std::string>> warm;
  for (const char* key : kKeyOfPartition) {
    warm.push_back({shared, key});
    warm.push_back({every, key});
  }
  ASSERT_TRUE(WarmUp(*a, inbox, warm, [&](const Messages& m) {
    for (const char* key : kKeyOfPartition) {
      const std::string s = shared + "/" + key;
      const std::string e = every + "/" + key;
      if (!(Inbox::Got(m, "a-shared", s) || Inbox::Got(m, "b-shared", s)) || !Inbox::Got(m, "a-every", e) ||
          !Inbox::Got(m, "b-every", e)) {
        return false;
      }
    }
    return true;
  })) << "the members did not start reading";

  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    a->Publish(Background(), {shared, "k" + std::to_string(i)}, "real");
    b->Publish(Background(), {every, "k" + std::to_string(i)}, "real");
  }
  ASSERT_TRUE(inbox.WaitCount("a-every", kCount));
  ASSERT_TRUE(inbox.WaitCount("b-every", kCount));
  ASSERT_TRUE(Eventually([&] { return inbox.Of("a-shared").size() + inbox.Of("b-shared").size() >= kCount; }));
  EXPECT_EQ(inbox.Of("a-shared").size() + inbox.Of("b-shared").size(), static_cast<std::size_t>(kCount))
      << "a message of the shared group reaches one member only";
  EXPECT_FALSE(inbox.Of("a-shared").empty());
  EXPECT_FALSE(inbox.Of("b-shared").empty());
}

// Subscribes again on every Connect, like the websocket service, and logs the calls.
class Resubscriber : public mq::Callback {
 public:
  Resubscriber(std::string topic, Inbox& inbox) : topic_(std::move(topic)), inbox_(inbox) {}
  void Connect(mq::MQ& queue) override {
    queue.Consume(Background(), {topic_, "#"}, 2, inbox_.Handler("msg"));
    Record("connect");
  }
  void Lost(mq::MQ&) override { Record("lost"); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void Record(const std::string& event) {
    std::lock_guard lock(mutex_);
    log_.push_back(event);
  }
  std::string topic_;
  Inbox& inbox_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST(KafkaTest, BrokerOutageGivesOneLostAndConnectAndNoDuplicateSubscription) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  MockCluster cluster(3);
  const std::string topic = Unique("outage");
  const std::string group = Unique("group");
  cluster.CreateTopic(topic, 2);
  cluster.SetLeader(topic, 0, 1);
  cluster.SetLeader(topic, 1, 2);
  cluster.SetCoordinator(group, 1);
  auto kafka = mq::NewKafkaClient(Section(cluster, group));
  Inbox inbox("warm");
  Resubscriber resubscriber(topic, inbox);
  kafka->Consume(Background(), {topic, "#"}, 2, inbox.Handler("msg"));
  kafka->Callback(resubscriber);
  const auto reads_both = [&](const Messages& m) {
    return Inbox::Got(m, "msg", topic + "/" + kKeyOfPartition[0]) &&
           Inbox::Got(m, "msg", topic + "/" + kKeyOfPartition[1]);
  };
  ASSERT_TRUE(WarmUp(*kafka, inbox, {{topic, kKeyOfPartition[0]}, {topic, kKeyOfPartition[1]}}, reads_both))
      << "the member did not start reading";

  cluster.Down(1);
  ASSERT_TRUE(Eventually([&] { return !resubscriber.Log().empty(); })) << "Lost was not called";
  cluster.Up(1);
  ASSERT_TRUE(Eventually([&] { return kafka->Stats().Partitions == 2 && resubscriber.Log().size() >= 2; }))
      << "the member did not come back";
  const std::string probe = Unique("after");  // a new key of its own for the warm-up after the outage
  ASSERT_TRUE(WarmUp(*kafka, inbox, {{topic, probe}}, [&](const Messages& m) { return Inbox::Got(m, "msg", topic + "/" + probe); }))
      << "nothing arrived after the outage";
  kafka->Publish(Background(), {topic, "once"}, "1");
  ASSERT_TRUE(inbox.WaitCount("msg", 1));
  // Whatever followed the outage has settled once a second message of the
  // same partition arrived after it.
  kafka->Publish(Background(), {topic, "once"}, "2");
  ASSERT_TRUE(inbox.WaitCount("msg", 2));
  EXPECT_EQ(resubscriber.Log(), (std::vector<std::string>{"lost", "connect"}));
  EXPECT_EQ(inbox.Of("msg").size(), 2u) << "a message arrived twice";
  EXPECT_EQ(kafka->Stats().Members, 1u);
}

TEST(KafkaTest, UnSubscriptionEndsTheSubscriptionWithoutCallbacks) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  MockCluster cluster(1);
  const std::string gone = Unique("gone");
  const std::string kept = Unique("kept");
  cluster.CreateTopic(gone, 1);
  cluster.CreateTopic(kept, 1);
  auto kafka = mq::NewKafkaClient(Section(cluster, Unique("group")));
  Inbox inbox("warm");
  Resubscriber resubscriber(kept, inbox);
  kafka->Consume(Background(), {gone, "#"}, 2, inbox.Handler("gone"));
  // A group of its own: the other member leaving its group is no rebalance here.
  kafka->ConsumeCloseShare(Background(), {kept, "#"}, 2, inbox.Handler("msg"));
  kafka->Callback(resubscriber);
  ASSERT_TRUE(WarmUp(*kafka, inbox, {{gone, "w"}, {kept, "w"}},
                     [&](const Messages& m) { return Inbox::Got(m, "gone", gone + "/w") && Inbox::Got(m, "msg", kept + "/w"); }));

  kafka->UnSubscription(Background(), {gone, "#"});
  EXPECT_EQ(kafka->Stats().Members, 1u);
  kafka->Publish(Background(), {gone, "x"}, "after");
  kafka->Publish(Background(), {kept, "x"}, "sentinel");
  ASSERT_TRUE(inbox.WaitCount("msg", 1));
  EXPECT_TRUE(inbox.Of("gone").empty());
  EXPECT_TRUE(resubscriber.Log().empty()) << "an UnSubscription is no interruption";
}

TEST(KafkaTest, ConstructionChecksTheSection) {
  struct Case {
    std::vector<std::string> brokers;
    std::string version;
    std::string want;  // the start of the error
  };
  const std::string nobody = "127.0.0.1:" + std::to_string(tests::support::FreePort());
  const std::vector<Case> cases = {
      {{}, "", "kafka地址为空"},
      {{nobody}, "2.8", "解析kafka的version错误: invalid version `2.8`"},
      {{nobody}, "0.10.2", "解析kafka的version错误: invalid version `0.10.2`"},
      {{nobody}, "x.1.0", "解析kafka的version错误: invalid version `x.1.0`"},
  };
  const auto check = [](const Case& c) {
    mq::Kafka cfg;
    cfg.Brokers = c.brokers;
    cfg.Version = c.version;
    try {
      mq::NewKafkaClient(cfg);
      ADD_FAILURE() << "accepted " << c.version;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.want, 0), 0u) << e.what();
    }
  };
  for (const Case& c : cases) check(c);
  // A section that passes the checks starts a client, which finds nobody.
  SKIP_WITHOUT_MOCK_CLUSTER();
  check({{nobody}, "2.8.0", "创建kafka客户端错误: "});
}

TEST(KafkaTest, NewMQSelectsKafkaAndClientIdsAreFresh) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  MockCluster cluster(1);
  mq::Config cfg;
  cfg.MQType = "kafka";
  cfg.Kafka = Section(cluster, "g");
  cfg.Kafka.ClientID = "core";
  cfg.Kafka.Version = "0.10.2.0";
  auto first = mq::NewMQ(cfg);
  auto second = mq::NewMQ(cfg);
  auto* a = dynamic_cast<mq::KafkaClient*>(first.get());
  auto* b = dynamic_cast<mq::KafkaClient*>(second.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->ClientID().rfind("core_", 0), 0u);
  EXPECT_EQ(a->ClientID().size(), std::string("core_").size() + 36);
  EXPECT_NE(a->ClientID(), b->ClientID());
}

}  // namespace

namespace {

// A handler that records what it got and holds the payload "hold" until
// released.
class Held {
 public:
  mq::Handler Handler(std::chrono::milliseconds each = 0ms) {
    return [this, each](std::string_view, const auto&, std::string_view payload) {
      std::unique_lock lock(mu_);
      if (payload == "hold") {
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kWait, [&] { return released_; });
      }
      if (each > 0ms) {
        lock.unlock();
        std::this_thread::sleep_for(each);
        lock.lock();
      }
      seen_.emplace_back(payload);
      cv_.notify_all();
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return entered_; });
  }
  bool Got(const std::string& payload, std::chrono::milliseconds wait = 500ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return std::find(seen_.begin(), seen_.end(), payload) != seen_.end(); });
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  std::vector<std::string> seen_;
};

// Publishes "warm" until the member handles one (its assignment cannot be awaited otherwise).
bool Warm(mq::MQ& producer, Held& held, const std::string& topic, const std::string& key = "k",
          std::chrono::milliseconds within = kWait) {
  for (auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
    producer.Publish(Background(), {topic, key}, "warm");
    if (held.Got("warm")) return true;
  }
  return false;
}

std::vector<std::string> Without(std::vector<std::string> v, const std::string& payload) {
  std::erase(v, payload);
  return v;
}

// One broker, a topic of one partition, a group, a producer, and the
// options of a member that handles one message at a time.
struct OnePartition {
  explicit OnePartition(const std::string& name) : topic(Unique(name)) {
    cluster.CreateTopic(topic, 1);
    producer = mq::NewKafkaClient(Section(cluster, Unique("producer")));
    options.Workers = 1;
  }
  MockCluster cluster{1};
  const std::string topic;
  const std::string group = Unique("group");
  std::unique_ptr<mq::KafkaClient> producer;
  mq::KafkaOptions options;
};

// With the handler held and the hand-off full, the partition pauses instead
// of dropping, and is read on from where it stopped once the hand-off has
// drained: every message is handled once, in order, and a later member of
// the group reads none of them again.
TEST(KafkaTest, AFullHandOffPausesThePartitionAndDropsNothing) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  OnePartition one("pause");
  auto& [cluster, topic, group, producer, options] = one;
  // The held message's neighbours: room for two of them beside it.
  options.QueueBytes = 2 * (topic.size() + 8 + mq::kMessageOverhead) + 10;

  Held held;
  auto first = mq::NewKafkaClient(Section(cluster, group), options);
  first->Consume(Background(), {topic, "#"}, 2, held.Handler());
  ASSERT_TRUE(Warm(*producer, held, topic)) << "the member did not start reading";

  producer->Publish(Background(), {topic, "k"}, "hold");
  ASSERT_TRUE(held.WaitEntered());
  std::vector<std::string> sent{"hold"};
  for (int i = 1; i <= 9; ++i) {
    sent.push_back("m" + std::to_string(i));
    producer->Publish(Background(), {topic, "k"}, sent.back());
  }
  ASSERT_TRUE(Eventually([&] { return first->Stats().Pauses > 0; })) << "the full hand-off paused nothing";
  held.Release();
  for (int i = 1; i <= 200; ++i) {
    sent.push_back("n" + std::to_string(i));
    producer->Publish(Background(), {topic, "k"}, sent.back());
  }
  ASSERT_TRUE(held.WaitCount(sent.size() + 1)) << "messages were lost";
  EXPECT_EQ(Without(held.Seen(), "warm"), sent) << "not each once, in order";
  EXPECT_EQ(first->Stats().Messages.Dropped, 0u);
  first.reset();  // leaves the group, committing what it marked
  EXPECT_EQ(cluster.Committed(group, topic, 0), cluster.High(topic, 0)) << "handled messages are left to be read again";
}

// A stop with messages waiting in the hand-off: only what ran is committed,
// so the group's next member reads exactly the rest. A message the filter
// refuses is marked only once the messages before it are done.
TEST(KafkaTest, AStopCommitsOnlyWhatRanAndTheNextMemberReadsTheRest) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  OnePartition one("stop");
  auto& [cluster, topic, group, producer, options] = one;

  Held held;
  auto first = mq::NewKafkaClient(Section(cluster, group), options);
  first->Consume(Background(), {topic, "a", "#"}, 2, held.Handler(20ms));
  ASSERT_TRUE(Warm(*producer, held, topic, "a/x")) << "the member did not start reading";
  const std::int64_t start = cluster.High(topic, 0);

  producer->Publish(Background(), {topic, "a", "x"}, "hold");
  ASSERT_TRUE(held.WaitEntered());
  const std::uint64_t received = first->Stats().Messages.Received;
  constexpr int kWaiting = 50;
  for (int i = 0; i < kWaiting; ++i) {
    producer->Publish(Background(), {topic, "a", "x"}, "m" + std::to_string(i));
    producer->Publish(Background(), {topic, "b", "x"}, "refused" + std::to_string(i));
  }
  // Every message was read: the last ones are in the hand-off.
  ASSERT_TRUE(Eventually([&] { return first->Stats().Messages.Received >= received + kWaiting; }));
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);  // while the member closes
    held.Release();
  });
  first.reset();
  release.join();
  const std::vector<std::string> handled = Without(held.Seen(), "warm");
  ASSERT_FALSE(handled.empty());
  EXPECT_EQ(handled.front(), "hold");
  const std::int64_t committed = cluster.Committed(group, topic, 0);
  // "hold", then m<i> and refused<i> in turns: the commit stops at the first m not handled.
  EXPECT_EQ(committed, start + 1 + 2 * static_cast<std::int64_t>(handled.size() - 1))
      << handled.size() << " handled; a filtered or unhandled message was committed past";

  std::cout << "stop: " << handled.size() << " of " << kWaiting + 1 << " handled, the next member reads "
            << cluster.High(topic, 0) - committed << " messages (" << kWaiting + 1 - handled.size()
            << " matched) from the committed offset\n";
}

// A handler that throws something other than a std::exception still marks
// its message: the commit reaches the partition's end.
TEST(KafkaTest, AHandlerThatThrowsAnythingStillMarksItsMessage) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  OnePartition one("throw");
  auto& [cluster, topic, group, producer, options] = one;

  Held held;
  const mq::Handler record = held.Handler();
  auto member = mq::NewKafkaClient(Section(cluster, group), options);
  member->Consume(Background(), {topic, "#"}, 2, [&](std::string_view t, const auto& parts, std::string_view payload) {
    record(t, parts, payload);
    if (payload != "warm") throw 42;
  });
  ASSERT_TRUE(Warm(*producer, held, topic)) << "the member did not start reading";
  constexpr int kThrowing = 20;
  for (int i = 0; i < kThrowing; ++i) producer->Publish(Background(), {topic, "k"}, "m" + std::to_string(i));
  ASSERT_TRUE(held.Got("m" + std::to_string(kThrowing - 1), kWait)) << "the handler was not called for every message";
  member.reset();  // leaves the group, committing what it marked
  EXPECT_EQ(cluster.Committed(group, topic, 0), cluster.High(topic, 0)) << "messages whose handler threw are left to be read again";
}

// A subscription whose handler is stuck holds at most its share of the
// adapter's hand-off bound: another subscription keeps its pace, without
// pausing for the stuck one's backlog; so too one made after the stuck one
// filled the whole bound while it was alone.
class StuckBeside : public ::testing::TestWithParam<bool> {};

TEST_P(StuckBeside, AStuckSubscriptionLeavesAnotherItsPace) {
  SKIP_WITHOUT_MOCK_CLUSTER();
  const bool late = GetParam();
  MockCluster cluster{1};
  const std::string stuck = Unique("stuck");
  const std::string paced = Unique("paced");
  cluster.CreateTopic(stuck, 1);
  cluster.CreateTopic(paced, 1);
  auto producer = mq::NewKafkaClient(Section(cluster, Unique("producer")));
  mq::KafkaOptions options;
  options.QueueBytes = 64u << 10;
  options.Workers = 4;
  // The handlers' state outlives the member, whose close waits for the
  // handlers still running (the stuck one's backlog once released).
  Held held;
  Held pacing;
  auto member = mq::NewKafkaClient(Section(cluster, Unique("group")), options);
  member->Consume(Background(), {stuck, "#"}, 2, held.Handler());
  ASSERT_TRUE(Warm(*producer, held, stuck)) << "the stuck subscription did not start reading";
  const auto subscribe_paced = [&] {
    member->Consume(Background(), {paced, "#"}, 2, pacing.Handler(2ms));
    // Its join rebalances the group, and the mock cluster may take two
    // rounds of about 40 s each before both members are assigned.
    ASSERT_TRUE(Warm(*producer, pacing, paced, "k", 3 * kWait)) << "the paced subscription did not start reading";
  };
  if (!late) subscribe_paced();

  producer->Publish(Background(), {stuck, "k"}, "hold");
  ASSERT_TRUE(held.WaitEntered());
  // More than the whole bound waits behind the stuck handler.
  const std::string kibibyte(1024, 'x');
  for (int i = 0; i < 100; ++i) producer->Publish(Background(), {stuck, "k"}, kibibyte);
  ASSERT_TRUE(Eventually([&] { return member->Stats().Pauses > 0; })) << "the stuck subscription never filled its share";
  if (late) subscribe_paced();

  constexpr int kPaced = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPaced; ++i) producer->Publish(Background(), {paced, "k"}, "p" + std::to_string(i));
  const bool all = pacing.Got("p" + std::to_string(kPaced - 1), 3s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(all) << "the paced subscription's messages waited for the stuck one's";
  std::cout << "beside a stuck subscription" << (late ? " made before it" : "") << ": " << kPaced
            << " messages handled in " << seconds << " s, " << member->Stats().Pauses << " pauses in all\n";
  held.Release();
  EXPECT_EQ(Without(pacing.Seen(), "warm").size(), static_cast<std::size_t>(kPaced));
}

INSTANTIATE_TEST_SUITE_P(Kafka, StuckBeside, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "JoinedLater" : "JoinedFirst"); });

}  // namespace
