#include "service/mq/kafka.h"

#include <librdkafka/rdkafka.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/mq/callbacks.h"
#include "service/mq/handler_pool.h"
#include "service/mq/partitioner.h"
#include "service/mq/topic.h"
#include "service/net/asio.h"

namespace service::mq {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSeparator = "/";
constexpr int kPollMs = 200;
constexpr int kMetadataTimeoutMs = 10000;

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// "0.a.b.c" before 1.0, "a.b.c" from 1.0 on.
bool ValidVersion(std::string_view text) {
  int numbers = 0;
  bool digit = false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c == '.' && digit) {
      ++numbers;
      digit = false;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  ++numbers;
  return text.size() >= 5 && numbers == (text.front() == '0' ? 4 : 3);
}

void Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char error[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
    throw std::runtime_error(error);
  }
}

void LogLine(const rd_kafka_t*, int level, const char* facility, const char* text) {
  if (level <= 4) {
    logger::Warnf("kafka %s: %s", std::string(facility), std::string(text));
  } else {
    logger::Debugf("kafka %s: %s", std::string(facility), std::string(text));
  }
}

std::string KeyOf(const std::vector<std::string>& topicParams) {
  if (topicParams.size() == 1) return topicParams.front();
  return JoinTopic(std::vector<std::string>(topicParams.begin() + 1, topicParams.end()), kSeparator);
}

void RequireParts(const std::vector<std::string>& topicParams) {
  if (topicParams.empty()) throw std::runtime_error("topic为空");
}

struct Message {
  std::string text;  // Kafka topic, "/", key
  std::string payload;
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  int epoch = 0;  // of the member's assignment it was read under
};

using PartitionKey = std::pair<std::string, std::int32_t>;

// One partition as read by a member: the messages read and not yet done
// (handled, or refused by the filter), and what it may mark as consumed:
// never past one that is not done, whatever order they end in.
struct PartitionMarks {
  std::set<std::int64_t> open;
  std::int64_t next = -1;    // after the last message read
  std::int64_t stored = -1;  // the offset stored last
};

rd_kafka_topic_partition_list_t* ListOf(const PartitionKey& key, std::int64_t offset = RD_KAFKA_OFFSET_INVALID) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, key.first.c_str(), key.second)->offset = offset;
  return list;
}

// What a subscription calls; replaced whole when its address is subscribed again.
struct Binding {
  int splitN = 0;
  Handler handler;
};

// One synchronous publication waiting for its delivery report.
struct Sent {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t error = RD_KAFKA_RESP_ERR_NO_ERROR;
};

}  // namespace

struct KafkaClient::Impl {
  // One consumer-group member and what it delivers to.
  struct Subscription : std::enable_shared_from_this<Subscription> {
    Subscription(Impl& k_in, std::vector<std::string> parts_in, std::string group_in)
        : k(k_in),
          parts(std::move(parts_in)),
          filter(JoinTopic(parts, kSeparator)),
          group(std::move(group_in)),
          deliveries(k_in.budget, true) {}
    ~Subscription() {
      if (rk != nullptr) rd_kafka_destroy(rk);
    }

    std::shared_ptr<const Binding> Bound() {
      std::lock_guard lock(binding_mutex);
      return binding;
    }
    void Bind(int splitN, Handler handler) {
      auto next = std::make_shared<const Binding>(Binding{splitN, std::move(handler)});
      std::lock_guard lock(binding_mutex);
      binding = std::move(next);
    }

    // A message read under the current assignment, not done yet.
    void Read(const Message& m) {
      std::lock_guard lock(marks_mutex);
      PartitionMarks& p = marks[{m.topic, m.partition}];
      p.open.insert(m.offset);
      p.next = std::max(p.next, m.offset + 1);
    }
    // The message is done: what is consumed of its partition now reaches
    // the first message still open, and is stored for the automatic commit.
    // A message of an earlier assignment marks nothing (its partition's
    // next reader reads it again).
    void Done(const Message& m) {
      std::lock_guard lock(marks_mutex);
      if (m.epoch != epoch.load()) return;
      auto it = marks.find({m.topic, m.partition});
      if (it == marks.end()) return;
      PartitionMarks& p = it->second;
      p.open.erase(m.offset);
      const std::int64_t consumed = p.open.empty() ? p.next : *p.open.begin();
      if (consumed <= p.stored) return;
      p.stored = consumed;
      rd_kafka_topic_partition_list_t* list = ListOf(it->first, consumed);
      rd_kafka_offsets_store(rk, list);  // refused for a partition taken away meanwhile: nothing to mark
      rd_kafka_topic_partition_list_destroy(list);
    }
    // A new assignment, or none: what was read before is never marked, and
    // the partitions are read from the committed offsets again.
    void NewEpoch() {
      std::lock_guard lock(marks_mutex);
      ++epoch;
      marks.clear();
    }

    // The handler tasks of the member, for its close: a message being
    // handled is marked before the member commits and leaves.
    void Enter() {
      std::lock_guard lock(running_mutex);
      ++running;
      running_thread = std::this_thread::get_id();
    }
    void Leave() {
      {
        std::lock_guard lock(running_mutex);
        --running;
        running_thread = {};
      }
      running_cv.notify_all();
    }
    void WaitHandlers() {
      std::unique_lock lock(running_mutex);
      if (running_thread == std::this_thread::get_id()) return;  // closed from its own handler
      running_cv.wait(lock, [&] { return running == 0; });
    }

    Impl& k;
    const std::vector<std::string> parts;
    const std::string filter;
    const std::string group;

    std::mutex binding_mutex;
    std::shared_ptr<const Binding> binding;
    std::mutex marks_mutex;
    std::map<PartitionKey, PartitionMarks> marks;
    std::atomic<int> epoch{0};
    std::mutex running_mutex;
    std::condition_variable running_cv;
    int running = 0;
    std::thread::id running_thread;
    rd_kafka_t* rk = nullptr;
    std::thread poller;
    // Handled in order: the subscription is its lane. It takes at most its
    // share of the adapter's bound, so that a stuck subscription never
    // makes another pause.
    HandOff<Message> deliveries;
    std::atomic<std::size_t> queued{0};  // messages in the hand-off
    // The polling thread's own (and its closing one's): partitions paused
    // while the hand-off is full, each with the offset to read again from,
    // and, once resumed, the offset below which what comes is stale.
    std::map<PartitionKey, std::int64_t> paused;
    std::map<PartitionKey, std::int64_t> resumed;
    std::atomic<bool> closing{false};
    std::atomic<bool> ended{false};  // for good: the next subscription of its address makes a new member
    int generation = 0;              // on the polling thread only
    std::atomic<int> assigned{0};    // partitions
    // Reported, and no assignment or message since: later reports belong to
    // the same interruption.
    std::atomic<bool> interrupted{false};
  };
  using SubscriptionPtr = std::shared_ptr<Subscription>;

  Impl(KafkaClient& owner_in, const mq::Kafka& section, const KafkaOptions& options_in)
      : owner(owner_in),
        cfg(section),
        options(options_in),
        balancer(ParseBalancer(section.Balancer)),
        handlers(options_in.Pool, options_in.Workers) {}

  ~Impl() {
    stopping = true;
    reconnect_cv.notify_all();
    CloseAll();
    events.join();  // a sequence in progress ends; its subscriptions fail
    CloseAll();
    handlers.Stop();
    if (producer != nullptr) {
      producer_stop = true;
      producer_poller.join();
      rd_kafka_flush(producer, 1000);
      rd_kafka_destroy(producer);
    }
    if (client != nullptr) rd_kafka_destroy(client);
  }

  void Start() {
    if (cfg.Brokers.empty()) throw std::runtime_error("kafka地址为空");
    if (!cfg.Version.empty() && !ValidVersion(cfg.Version)) {
      throw std::runtime_error(
          fmtx::Sprintf("解析kafka的version错误: %s", fmtx::Sprintf("invalid version `%s`", cfg.Version)));
    }
    if (!cfg.ClientID.empty()) client_id = cfg.ClientID + "_" + NewUUID();
    try {
      rd_kafka_conf_t* conf = BaseConf();
      client = New(RD_KAFKA_PRODUCER, conf);
      // Reach a broker now, so a wrong address fails the start-up.
      const rd_kafka_metadata_t* metadata = nullptr;
      const rd_kafka_resp_err_t err = rd_kafka_metadata(client, 0, nullptr, &metadata, kMetadataTimeoutMs);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
      rd_kafka_metadata_destroy(metadata);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmtx::Sprintf("创建kafka客户端错误: %s", e.what()));
    }
  }

  // The settings every handle shares. Throws the library's text.
  rd_kafka_conf_t* BaseConf() const {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    try {
      std::string brokers;
      for (const std::string& broker : cfg.Brokers) brokers += (brokers.empty() ? "" : ",") + broker;
      Set(conf, "bootstrap.servers", brokers);
      if (!client_id.empty()) Set(conf, "client.id", client_id);
      Set(conf, "broker.version.fallback", cfg.Version.empty() ? "0.10.2.0" : cfg.Version);
      Set(conf, "max.in.flight.requests.per.connection",
          std::to_string(cfg.MaxOpenRequests != 0 ? cfg.MaxOpenRequests : 5));
      rd_kafka_conf_set_log_cb(conf, &LogLine);
    } catch (...) {
      rd_kafka_conf_destroy(conf);
      throw;
    }
    return conf;
  }

  // Takes `conf` in every case.
  static rd_kafka_t* New(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
    char error[512];
    rd_kafka_t* rk = rd_kafka_new(type, conf, error, sizeof error);
    if (rk == nullptr) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(error);
    }
    return rk;
  }

  // --- producer ---

  rd_kafka_t* Producer() {
    std::lock_guard lock(producer_mutex);
    if (producer != nullptr) return producer;
    if (client == nullptr) throw std::runtime_error("客户端为空");
    try {
      rd_kafka_conf_t* conf = BaseConf();
      try {
        Set(conf, "linger.ms", "0");
        rd_kafka_conf_set_dr_msg_cb(conf, &OnDelivered);
        rd_kafka_topic_conf_t* topic_conf = rd_kafka_topic_conf_new();
        rd_kafka_topic_conf_set_partitioner_cb(topic_conf, &OnPartition);
        rd_kafka_topic_conf_set_opaque(topic_conf, this);
        rd_kafka_conf_set_default_topic_conf(conf, topic_conf);
      } catch (...) {
        rd_kafka_conf_destroy(conf);
        throw;
      }
      producer = New(RD_KAFKA_PRODUCER, conf);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmtx::Sprintf("创建生产者错误: %s", e.what()));
    }
    producer_poller = std::thread([this] {
      while (!producer_stop) rd_kafka_poll(producer, 100);
    });
    return producer;
  }

  static void OnDelivered(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
    auto* sent = static_cast<Sent*>(message->_private);
    std::lock_guard lock(sent->mutex);  // notified under the lock: the waiter owns `sent`
    sent->error = message->err;
    sent->done = true;
    sent->cv.notify_all();
  }

  static std::int32_t OnPartition(const rd_kafka_topic_t* topic, const void* key, size_t key_size,
                                  std::int32_t partitions, void* topic_opaque, void*) {
    auto* self = static_cast<Impl*>(topic_opaque);
    const std::string_view bytes(static_cast<const char*>(key), key == nullptr ? 0 : key_size);
    switch (self->balancer) {
      case Balancer::kReferenceHash:
        return ReferenceHashPartition(bytes, partitions);
      case Balancer::kCRC32:
        return CRC32Partition(bytes, partitions);
      case Balancer::kRoundRobin: {
        std::vector<std::int32_t> writable;
        for (std::int32_t p = 0; p < partitions; ++p) {
          if (rd_kafka_topic_partition_available(topic, p)) writable.push_back(p);
        }
        std::lock_guard lock(self->round_robin_mutex);
        std::uint32_t& next = self->round_robin[rd_kafka_topic_name(topic)];
        if (writable.empty()) return static_cast<std::int32_t>(next++ % static_cast<std::uint32_t>(partitions));
        if (next >= writable.size()) next = 0;
        return writable[next++];
      }
      case Balancer::kHash:
        break;
    }
    return HashPartition(bytes, partitions);
  }

  // --- subscriptions ---

  void Subscribe(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                 Handler handler, bool close_share) {
    RequireParts(topicParams);
    const std::string address = (close_share ? "close:" : "share:") + JoinTopic(topicParams, kSeparator);
    std::lock_guard lock(subs_mutex);
    if (stopping) throw std::runtime_error("kafka客户端已关闭");
    if (auto it = subs.find(address); it != subs.end()) {
      if (!it->second->ended) {
        it->second->Bind(splitN, std::move(handler));
        return;
      }
      SubscriptionPtr old = it->second;
      subs.erase(it);
      Close(*old);  // before its successor joins
    }
    auto sub = std::make_shared<Subscription>(*this, topicParams,
                                              close_share ? cfg.GroupID + "_" + NewUUID() : cfg.GroupID);
    sub->Bind(splitN, std::move(handler));
    try {
      rd_kafka_conf_t* conf = BaseConf();
      try {
        Set(conf, "group.id", sub->group);
        Set(conf, "enable.auto.commit", cfg.AutoCommit.value_or(true) ? "true" : "false");
        Set(conf, "auto.commit.interval.ms", "1000");
        Set(conf, "enable.auto.offset.store", "false");
        Set(conf, "auto.offset.reset", "latest");
        rd_kafka_conf_set_rebalance_cb(conf, &OnRebalance);
        rd_kafka_conf_set_error_cb(conf, &OnError);
        rd_kafka_conf_set_opaque(conf, sub.get());
      } catch (...) {
        rd_kafka_conf_destroy(conf);
        throw;
      }
      sub->rk = New(RD_KAFKA_CONSUMER, conf);
      rd_kafka_poll_set_consumer(sub->rk);
      rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(topics, topicParams.front().c_str(), RD_KAFKA_PARTITION_UA);
      const rd_kafka_resp_err_t err = rd_kafka_subscribe(sub->rk, topics);
      rd_kafka_topic_partition_list_destroy(topics);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
    } catch (const std::exception& e) {
      throw std::runtime_error(fmtx::Sprintf("创建消费者错误: %s", e.what()));
    }
    logger::Infof("订阅数据: topic=%s", topicParams.front());
    Subscription* raw = sub.get();
    sub->poller = std::thread([this, raw] { Poll(*raw); });
    subs[address] = sub;
    std::weak_ptr<Subscription> weak = sub;
    ctx.OnDone([this, weak] {
      SubscriptionPtr s = weak.lock();
      if (!s || s->closing) return;
      s->ended = true;
      logger::Infof("订阅数据停止: topic=%s", s->parts.front());
      Interrupted(*s, "", true);
    });
  }

  // Ends the subscription: the member leaves its group; nothing is called back.
  // What waits in the hand-off is not handled and not marked; the message
  // being handled is, before the member commits what it marked.
  void Close(Subscription& sub) {
    sub.closing = true;
    sub.deliveries.Close();
    if (sub.poller.joinable()) sub.poller.join();
    sub.WaitHandlers();
    const rd_kafka_resp_err_t err = rd_kafka_consumer_close(sub.rk);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logger::WithContext(logger::NewErrorContext(context::Background(), std::runtime_error(rd_kafka_err2str(err))))
          .Errorf("%s", "关闭kafka客户端错误");
    }
    const HandOffCounters c = sub.deliveries.Counters();
    std::lock_guard lock(retired_mutex);
    retired.Received += c.Received;
    retired.Dropped += c.Dropped;
    retired.MaxQueued = std::max(retired.MaxQueued, c.MaxQueued);
  }

  void CloseAll() {
    std::map<std::string, SubscriptionPtr> all;
    {
      std::lock_guard lock(subs_mutex);
      all.swap(subs);
    }
    for (auto& [address, sub] : all) Close(*sub);
  }

  // The polling thread of a member: copies each message into the hand-off.
  // A message the hand-off has no room for pauses its partition, which is
  // read again from that message once the hand-off has drained: nothing is
  // dropped, and what waits stays within the hand-off's bound.
  void Poll(Subscription& sub) {
    while (!sub.closing) {
      if (!sub.paused.empty() && sub.queued.load() == 0) Resume(sub);
      rd_kafka_message_t* message = rd_kafka_consumer_poll(sub.rk, kPollMs);
      if (message == nullptr) continue;
      if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (message->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
          logger::WithContext(
              logger::NewErrorContext(context::Background(), std::runtime_error(rd_kafka_message_errstr(message))))
              .Errorf("订阅数据: topic=%s. 消费发生错误", sub.parts.front());
          Interrupted(sub, rd_kafka_message_errstr(message));
        }
        rd_kafka_message_destroy(message);
        continue;
      }
      if (sub.interrupted.load(std::memory_order_relaxed)) sub.interrupted = false;
      Message m;
      m.topic = rd_kafka_topic_name(message->rkt);
      m.partition = message->partition;
      m.offset = message->offset;
      m.epoch = sub.epoch.load();
      const PartitionKey key{m.topic, m.partition};
      // Read ahead of a pause, or before the pause's seek took effect.
      if (Stale(sub, key, m.offset)) {
        rd_kafka_message_destroy(message);
        continue;
      }
      m.text = m.topic + std::string(kSeparator);
      if (message->key != nullptr) m.text.append(static_cast<const char*>(message->key), message->key_len);
      const bool matched = MatchFilter(sub.filter, m.text);
      if (matched && message->payload != nullptr) {
        m.payload.assign(static_cast<const char*>(message->payload), message->len);
      }
      rd_kafka_message_destroy(message);
      if (!matched) {
        // Done at once, but marked only once what came before it is.
        sub.Read(m);
        sub.Done(m);
        continue;
      }
      const std::size_t bytes = m.text.size() + m.payload.size();
      Message marks{{}, {}, m.topic, m.partition, m.offset, m.epoch};
      ++sub.queued;
      if (!sub.deliveries.Offer(std::move(m), bytes, false)) {
        --sub.queued;
        if (!sub.closing) Pause(sub, key, marks.offset);
        continue;
      }
      sub.Read(marks);  // before its task exists
      handlers.Run(&sub, [keep = sub.shared_from_this()] { keep->k.DispatchOne(*keep); });
    }
  }

  // Whether a message of the partition is to be left: the partition is
  // paused, or was and this one comes before where it reads again.
  static bool Stale(Subscription& sub, const PartitionKey& key, std::int64_t offset) {
    if (sub.paused.count(key) != 0) return true;
    auto it = sub.resumed.find(key);
    if (it == sub.resumed.end()) return false;
    if (offset < it->second) return true;
    sub.resumed.erase(it);
    return false;
  }

  void Pause(Subscription& sub, const PartitionKey& key, std::int64_t offset) {
    rd_kafka_topic_partition_list_t* list = ListOf(key, offset);
    rd_kafka_pause_partitions(sub.rk, list);
    // Drops what was read ahead of the message; returns at once.
    if (rd_kafka_error_t* error = rd_kafka_seek_partitions(sub.rk, list, 0)) rd_kafka_error_destroy(error);
    rd_kafka_topic_partition_list_destroy(list);
    sub.paused[key] = offset;
    ++pauses;
  }

  static void Resume(Subscription& sub) {
    for (const auto& [key, offset] : sub.paused) {
      rd_kafka_topic_partition_list_t* list = ListOf(key);
      rd_kafka_resume_partitions(sub.rk, list);
      rd_kafka_topic_partition_list_destroy(list);
      sub.resumed[key] = offset;
    }
    sub.paused.clear();
  }

  void DispatchOne(Subscription& sub) {
    std::optional<Message> m = sub.deliveries.Take();
    if (!m) return;
    --sub.queued;
    sub.Enter();
    struct Leave {
      Subscription& s;
      ~Leave() { s.Leave(); }
    } leave{sub};
    // A message whose handler does not run is never marked: the next reader
    // of its partition reads it again.
    if (stopping || sub.closing || m->epoch != sub.epoch.load()) return;
    const std::shared_ptr<const Binding> binding = sub.Bound();
    const std::vector<std::string> parts = SplitTopic(m->text, kSeparator, binding->splitN);
    CallHandler(binding->handler, "kafka 消息处理错误", m->text, parts, m->payload);
    sub.Done(*m);
  }

  // On the member's polling thread (or its closing one).
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions,
                          void* opaque) {
    auto* sub = static_cast<Subscription*>(opaque);
    char* member = rd_kafka_memberid(rk);
    const std::string member_id = member != nullptr ? member : "";
    rd_kafka_mem_free(rk, member);
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      ++sub->generation;
      logger::Infof("kafka handler setup: topic=%+v,MemberID=%s,GenerationID=%d", sub->parts, member_id,
                    sub->generation);
      sub->NewEpoch();
      sub->paused.clear();
      sub->resumed.clear();
      rd_kafka_assign(rk, partitions);
      sub->assigned = partitions->cnt;
      sub->interrupted = false;
      ++sub->k.assignments;
      return;
    }
    logger::Infof("kafka handler cleanup: topic=%+v,MemberID=%s,GenerationID=%d", sub->parts, member_id,
                  sub->generation);
    // What was read and not handled is left to the partitions' next reader.
    Resume(*sub);
    sub->resumed.clear();
    sub->NewEpoch();
    rd_kafka_assign(rk, nullptr);
    sub->assigned = 0;
    if (err != RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
      sub->k.Interrupted(*sub, rd_kafka_err2str(err));
    } else {
      sub->k.Interrupted(*sub, "");
    }
  }

  static void OnError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    auto* sub = static_cast<Subscription*>(opaque);
    if (sub->closing) return;
    if (err == RD_KAFKA_RESP_ERR__FATAL) {
      char text[512];
      rd_kafka_fatal_error(rk, text, sizeof text);
      sub->ended = true;
      sub->k.Interrupted(*sub, text, true);
      return;
    }
    sub->k.Interrupted(*sub, fmtx::Sprintf("%s: %s", rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)),
                                           std::string(reason)));
  }

  // --- reconnect sequence ---

  // One interruption of `sub`; `error` empty when its generation just ended.
  // Every interruption within the delay joins one sequence; one that ends the
  // member for good always arms one, since only a sequence replaces it.
  void Interrupted(Subscription& sub, const std::string& error, bool for_good = false) {
    if (stopping || sub.closing) return;
    if (sub.interrupted.exchange(true) && !for_good) return;
    if (error.empty()) {
      logger::Infof("订阅数据,发起停止: topic=%+v", sub.parts);
    } else {
      logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", sub.parts, error);
    }
    {
      std::lock_guard lock(reconnect_mutex);
      if (reconnect_armed) return;
      reconnect_armed = true;
    }
    asio::post(events, [this] { Reconnect(); });
  }

  void Reconnect() {
    {
      std::unique_lock lock(reconnect_mutex);
      reconnect_cv.wait_for(lock, options.ReconnectDelay, [&] { return stopping.load(); });
    }
    if (!stopping) {
      std::vector<SubscriptionPtr> ended;
      {
        std::lock_guard lock(subs_mutex);
        for (auto it = subs.begin(); it != subs.end();) {
          if (it->second->ended) {
            ended.push_back(it->second);
            it = subs.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const SubscriptionPtr& sub : ended) Close(*sub);
      logger::Infof("%s", "lost callback");
      callbacks.Run(owner, false, stopping);
      logger::Infof("%s", "connect callback");
      callbacks.Run(owner, true, stopping);
      ++reconnects;
    }
    std::lock_guard lock(reconnect_mutex);
    reconnect_armed = false;
  }

  KafkaClient& owner;
  const mq::Kafka cfg;
  const KafkaOptions options;
  const std::shared_ptr<HandOffBudget> budget =
      std::make_shared<HandOffBudget>(options.QueueBytes, "kafka 消息处理队列已满,已丢弃 %d 条(共 %d 条)");
  const Balancer balancer;
  std::string client_id;

  HandlerPool handlers;
  asio::thread_pool events{1};  // the reconnect sequences
  CallbackList callbacks;

  rd_kafka_t* client = nullptr;
  std::mutex producer_mutex;
  rd_kafka_t* producer = nullptr;
  std::thread producer_poller;
  std::atomic<bool> producer_stop{false};
  std::mutex round_robin_mutex;
  std::map<std::string, std::uint32_t> round_robin;  // next writable partition per topic

  std::mutex subs_mutex;
  std::map<std::string, SubscriptionPtr> subs;  // by address
  std::mutex retired_mutex;
  HandOffCounters retired;  // of the members closed

  std::mutex reconnect_mutex;
  std::condition_variable reconnect_cv;
  bool reconnect_armed = false;

  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> assignments{0};
  std::atomic<std::uint64_t> pauses{0};
  std::atomic<std::uint64_t> reconnects{0};
};

KafkaClient::KafkaClient(const mq::Kafka& cfg, const KafkaOptions& options)
    : impl_(std::make_unique<Impl>(*this, cfg, options)) {
  impl_->Start();
}

KafkaClient::~KafkaClient() = default;

void KafkaClient::Callback(mq::Callback& cb) { impl_->callbacks.Add(cb); }

void KafkaClient::Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                          Handler handler) {
  impl_->Subscribe(ctx, topicParams, splitN, std::move(handler), false);
}

void KafkaClient::ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                    int splitN, Handler handler) {
  impl_->Subscribe(ctx, topicParams, splitN, std::move(handler), true);
}

void KafkaClient::Publish(const context::Context&, const std::vector<std::string>& topicParams,
                          std::string_view payload) {
  RequireParts(topicParams);
  // A "/" inside a part before the last would move the publication to other
  // levels; the key has no wildcards.
  CheckPublishParts(topicParams, kSeparator, "");
  const std::string key = KeyOf(topicParams);
  rd_kafka_t* producer = impl_->Producer();
  Sent sent;
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      producer, RD_KAFKA_V_TOPIC(topicParams.front().c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
      RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_PARTITION(impl_->cfg.Partition.value_or(RD_KAFKA_PARTITION_UA)), RD_KAFKA_V_OPAQUE(&sent),
      RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error(fmtx::Sprintf("发送消息错误: %s", rd_kafka_err2str(err)));
  }
  std::unique_lock lock(sent.mutex);
  sent.cv.wait(lock, [&] { return sent.done; });  // every message gets its report, at the latest on its time-out
  if (sent.error != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error(fmtx::Sprintf("发送消息错误: %s", rd_kafka_err2str(sent.error)));
  }
}

void KafkaClient::UnSubscription(const context::Context&, const std::vector<std::string>& topicParams) {
  RequireParts(topicParams);
  const std::string filter = JoinTopic(topicParams, kSeparator);
  std::vector<Impl::SubscriptionPtr> gone;
  {
    std::lock_guard lock(impl_->subs_mutex);
    for (const char* kind : {"share:", "close:"}) {
      if (auto it = impl_->subs.find(kind + filter); it != impl_->subs.end()) {
        gone.push_back(it->second);
        impl_->subs.erase(it);
      }
    }
  }
  for (const auto& sub : gone) impl_->Close(*sub);
}

std::string KafkaClient::ClientID() const { return impl_->client_id; }

KafkaClient::Counters KafkaClient::Stats() const {
  Counters out;
  {
    std::lock_guard lock(impl_->retired_mutex);
    out.Messages = impl_->retired;
  }
  std::lock_guard lock(impl_->subs_mutex);
  for (const auto& [address, sub] : impl_->subs) {
    const HandOffCounters c = sub->deliveries.Counters();
    out.Messages.Received += c.Received;
    out.Messages.Dropped += c.Dropped;
    out.Messages.MaxQueued = std::max(out.Messages.MaxQueued, c.MaxQueued);
    if (!sub->ended) ++out.Members;
    out.Partitions += static_cast<std::size_t>(sub->assigned.load());
  }
  out.Assignments = impl_->assignments.load();
  out.Reconnects = impl_->reconnects.load();
  out.Pauses = impl_->pauses.load();
  return out;
}

std::unique_ptr<KafkaClient> NewKafkaClient(const mq::Kafka& cfg, const KafkaOptions& options) {
  return std::make_unique<KafkaClient>(cfg, options);
}

}  // namespace service::mq
