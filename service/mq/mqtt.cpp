#include "service/mq/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/mq/callbacks.h"
#include "service/mq/hand_off.h"
#include "service/mq/handler_pool.h"
#include "service/mq/object_id.h"
#include "service/mq/topic.h"
#include "service/mq/unhandled.h"
#include "service/net/asio.h"

namespace service::mq {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kSeparator = "/";
// A part holding one of these would change the topic it is published to (the
// client library takes the topic as a C string, so a NUL would cut it short).
constexpr std::string_view kReserved("+#\0", 3);
constexpr int kSubscribeRefused = 0x80;

void InitLibrary() {
  static const int rc = mosquitto_lib_init();
  (void)rc;
}

std::string ErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::error_code(saved_errno, std::generic_category()).message();
  if (rc == MOSQ_ERR_KEEPALIVE) return "keepalive timeout";
  const std::string text = mosquitto_strerror(rc);
  if (text == "Unknown error.") return "Unknown error (" + std::to_string(rc) + ").";
  return text;
}

struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};

// A message as the client library read it: its payload is the library's
// own buffer, taken from it (Impl::TakePayload).
struct Delivery {
  std::string topic;
  std::unique_ptr<char, FreeBytes> bytes;
  std::size_t size = 0;
  std::string_view payload() const { return {bytes.get(), size}; }
};

struct Subscription {
  std::string match;  // the plain filter: messages carry their own topic, never "$share/..."
  int splitN = 0;
  Handler handler;
};

// One request waiting for the broker's acknowledgement (or, at QoS 0, for its
// publication to be written).
struct Pending {
  bool done = false;
  std::string error;
};

void LogError(const std::exception& e, std::string_view message) {
  logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", message);
}

}  // namespace

struct MQTTClient::Impl {
  Impl(MQTTClient& owner_in, const mq::MQTT& section, const MQTTOptions& options_in)
      : owner(owner_in),
        cfg(section),
        options(options_in),
        unhandled(options_in.Unhandled ? options_in.Unhandled : std::make_shared<UnhandledMessages>()),
        gate(std::make_shared<HandOffBudget>(options_in.QueueBytes, "MQTT 消息处理队列已满,已丢弃 %d 条(共 %d 条)")),
        handlers(options_in.Pool, section.Order ? 1 : options_in.Workers) {
    if (cfg.ConnectTimeout == 0) cfg.ConnectTimeout = 20;
    if (cfg.KeepAlive == 0) cfg.KeepAlive = 60;
    if (cfg.ProtocolVersion == 0) cfg.ProtocolVersion = 4;
    if (!cfg.ClientIdPrefix.empty()) client_id = cfg.ClientIdPrefix + "_" + NewObjectIdHex();
  }

  ~Impl() {
    closing = true;
    gate.Close();
    if (mosq != nullptr && loop_started) {
      const int rc = mosquitto_disconnect(mosq);
      if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        LogError(std::runtime_error(mosquitto_strerror(rc)), "MQTT 断开连接错误");
      }
      mosquitto_loop_stop(mosq, false);
    }
    FailPending(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    events.join();
    // Nothing is read any more; what was read is handled, within a bound,
    // since the broker has forgotten it.
    if (gate.Waiting() > 0) handlers.Drain(std::chrono::steady_clock::now() + options.DrainTimeout);
    stopping = true;
    // The tasks still running finish; only those that never started are lost.
    if (const std::size_t dropped = handlers.Stop() + abandoned.load(); dropped > 0) {
      logger::Warnf("MQTT 关闭时未能处理完已接收的消息,丢弃 %d 条", dropped);
    }
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  // Connects and waits for the broker's answer, then starts the network thread.
  void Start() {
    InitLibrary();
    mosq = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
    if (mosq == nullptr) throw std::runtime_error(ErrorText(MOSQ_ERR_ERRNO, errno));
    // 5 and other values stay with the library's choice (3.1.1). A level with
    // the bridge bit (131, 132) cannot be sent by the client library, so its
    // own level is asked for instead, and said.
    std::uint64_t level = cfg.ProtocolVersion;
    if (level > 128) {
      level &= 0x7f;
      logger::Warnf("MQTT 协议版本 %d 的桥接标志无法发送,以协议版本 %d 连接", cfg.ProtocolVersion,
                    level == 3 ? 3 : 4);
    }
    if (level == 3) mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
    if (level == 4) mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!cfg.Username.empty()) {
      mosquitto_username_pw_set(mosq, cfg.Username.c_str(), cfg.Password.empty() ? nullptr : cfg.Password.c_str());
    }
    mosquitto_reconnect_delay_set(mosq, 1, 600, true);
    mosquitto_connect_callback_set(mosq, &Impl::OnConnect);
    mosquitto_disconnect_callback_set(mosq, &Impl::OnDisconnect);
    mosquitto_message_callback_set(mosq, &Impl::OnMessage);
    mosquitto_subscribe_callback_set(mosq, &Impl::OnSubscribe);
    mosquitto_unsubscribe_callback_set(mosq, &Impl::OnAcknowledged);
    mosquitto_publish_callback_set(mosq, &Impl::OnAcknowledged);

    const int keepalive = static_cast<int>(std::min<std::uint64_t>(cfg.KeepAlive, 65535));
    const int port = static_cast<int>(std::clamp<std::int64_t>(cfg.Port, 0, 65535));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cfg.ConnectTimeout);
    int rc = mosquitto_connect_async(mosq, cfg.Host.c_str(), port, keepalive);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(ErrorText(rc, errno));
    // The first connection is driven here, so a failure is not retried.
    for (;;) {
      {
        std::lock_guard lock(acks_mutex);
        if (first_answered) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("连接MQTT服务器超时");
      rc = mosquitto_loop(mosq, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(ErrorText(rc, errno));
    }
    if (first_connack != 0) throw std::runtime_error(mosquitto_connack_string(first_connack));
    rc = mosquitto_loop_start(mosq);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(ErrorText(rc, errno));
    loop_started = true;
  }

  // --- client library callbacks, on its network thread: copy and hand off ---

  static void OnConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Impl*>(obj);
    {
      std::lock_guard lock(self->acks_mutex);
      if (!self->first_answered) {
        self->first_answered = true;
        self->first_connack = rc;
      }
    }
    if (rc != 0) {
      if (self->loop_started) logger::Errorf("MQTT 连接被拒绝: %s", std::string(mosquitto_connack_string(rc)));
      return;
    }
    self->connected = true;
    asio::post(self->events, [self] {
      logger::Infof("%s", "MQTT 已经连接");
      self->RunCallbacks(true);
    });
  }

  static void OnDisconnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Impl*>(obj);
    const std::string error = ErrorText(rc, errno);
    self->FailPending(mosquitto_strerror(MOSQ_ERR_CONN_LOST));
    const bool was_connected = self->connected.exchange(false);
    if (rc == MOSQ_ERR_SUCCESS || !was_connected || self->closing) return;
    asio::post(self->events, [self, error] {
      LogError(std::runtime_error(fmtx::Sprintf("%s (connected to MQTT broker %s:%d)", error, self->cfg.Host,
                                                static_cast<long long>(self->cfg.Port))),
               "MQTT Lost错误");
      self->RunCallbacks(false);
    });
  }

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* message) {
    auto* self = static_cast<Impl*>(obj);
    const std::size_t payload_size = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    self->unhandled->Read();
    const std::optional<std::size_t> weight = self->gate.Admit(std::strlen(message->topic) + payload_size);
    if (!weight) return;
    // The message waits with its task; the weight goes back to the gate when
    // the task has run or was dropped at the stop.
    auto waiting = std::shared_ptr<Delivery>(
        new Delivery{message->topic, TakePayload(message), payload_size},
        [self, w = *weight](Delivery* d) {
          delete d;
          self->gate.Release(w);
        });
    // One lane for all with `Order`; else one a topic, so that the messages
    // of one record keep their order while other records run beside them.
    const HandlerPool::Lane lane = self->cfg.Order ? self : HandlerPool::KeyLane(waiting->topic);
    self->handlers.Run(lane, [self, waiting = std::move(waiting)] { self->Dispatch(*waiting); });
  }

  // The payload's buffer, taken from the library instead of copied: this is
  // the only thread that reads the broker, and every message behind a large
  // one in the connection, of any project, waits while it works. A copy of
  // 20 MB here cost a fresh mapping (under the process's memory map lock,
  // which every large value's mappings elsewhere contend for) and a fault on
  // each of its pages: 60 ms of this thread's CPU a message instead of 36.
  // The library allocates a message's payload with malloc and frees it with
  // free() once this callback returns (mosquitto_message_free_contents), a
  // null one being nothing to free; the message is its own object, not a
  // const one.
  static std::unique_ptr<char, FreeBytes> TakePayload(const mosquitto_message* message) {
    auto* m = const_cast<mosquitto_message*>(message);
    std::unique_ptr<char, FreeBytes> out(static_cast<char*>(m->payload));
    m->payload = nullptr;
    m->payloadlen = 0;
    return out;
  }

  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<Impl*>(obj);
    const bool refused = count > 0 && granted != nullptr && granted[0] == kSubscribeRefused;
    self->Complete(mid, refused ? "MQTT服务器拒绝了订阅" : "");
  }

  static void OnAcknowledged(mosquitto*, void* obj, int mid) { static_cast<Impl*>(obj)->Complete(mid, ""); }

  // --- requests ---

  void Complete(int mid, std::string error) {
    {
      std::lock_guard lock(acks_mutex);
      auto it = pending.find(mid);
      if (it == pending.end()) return;
      it->second.done = true;
      it->second.error = std::move(error);
    }
    acks_cv.notify_all();
  }

  void FailPending(const std::string& error) {
    {
      std::lock_guard lock(acks_mutex);
      for (auto& [mid, p] : pending) {
        if (!p.done) {
          p.done = true;
          p.error = error;
        }
      }
    }
    acks_cv.notify_all();
  }

  // Runs `op` (a library call that yields a message id) and waits for its
  // completion. The lock is held across the call so the completion cannot
  // arrive before it is waited for.
  template <class Op>
  void Request(Op op) {
    std::unique_lock lock(acks_mutex);
    int mid = 0;
    const int rc = op(&mid);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(ErrorText(rc, errno));
    pending[mid] = Pending{};
    const bool done = acks_cv.wait_for(lock, std::chrono::seconds(cfg.ConnectTimeout),
                                       [&] { return pending[mid].done; });
    const Pending result = pending[mid];
    pending.erase(mid);
    if (!done) throw std::runtime_error("等待MQTT服务器确认超时");
    if (!result.error.empty()) throw std::runtime_error(result.error);
  }

  void Subscribe(const std::string& filter, const std::string& match, int splitN, Handler handler) {
    auto sub = std::make_shared<const Subscription>(Subscription{match, splitN, std::move(handler)});
    std::shared_ptr<const Subscription> previous;
    {
      std::unique_lock lock(subs_mutex);
      auto& slot = subs[filter];
      previous = std::exchange(slot, sub);
    }
    try {
      Request([&](int* mid) { return mosquitto_subscribe(mosq, mid, filter.c_str(), 0); });
    } catch (...) {
      if (!previous) {
        std::unique_lock lock(subs_mutex);
        auto it = subs.find(filter);
        if (it != subs.end() && it->second == sub) subs.erase(it);
      }
      throw;
    }
  }

  // --- worker pool ---

  void Dispatch(const Delivery& delivery) {
    if (stopping) {
      abandoned.fetch_add(1);
      return;
    }
    unhandled->HandOn([&] { Handle(delivery); });
  }

  // The message's handlers, in the order of their subscriptions.
  void Handle(const Delivery& delivery) {
    std::vector<std::shared_ptr<const Subscription>> matched;
    {
      std::shared_lock lock(subs_mutex);
      for (const auto& [filter, sub] : subs) {
        bool hit = false;
        if (mosquitto_topic_matches_sub(sub->match.c_str(), delivery.topic.c_str(), &hit) == MOSQ_ERR_SUCCESS &&
            hit) {
          matched.push_back(sub);
        }
      }
    }
    for (const auto& sub : matched) {
      const std::vector<std::string> parts = SplitTopic(delivery.topic, kSeparator, sub->splitN);
      CallHandler(sub->handler, "MQTT 消息处理错误", delivery.topic, parts, delivery.payload());
    }
  }

  void RunCallbacks(bool connect) { callbacks.Run(owner, connect, closing); }

  MQTTClient& owner;
  mq::MQTT cfg;
  const MQTTOptions options;
  const std::shared_ptr<UnhandledMessages> unhandled;
  std::string client_id;

  HandOffGate gate;  // before handlers: the tasks dropped at the stop give their weight back
  HandlerPool handlers;  // one at a time when cfg.Order, else one at a time a topic
  // Reconnect callbacks, one at a time in event order, on a thread of their
  // own so that slow handlers cannot hold up the subscriptions made again.
  asio::thread_pool events{1};
  mosquitto* mosq = nullptr;
  std::atomic<bool> loop_started{false};

  CallbackList callbacks;
  std::atomic<std::size_t> abandoned{0};  // tasks that started once the drain was over

  // Keyed by the filter sent to the broker; one handler per filter.
  std::shared_mutex subs_mutex;
  std::map<std::string, std::shared_ptr<const Subscription>> subs;

  std::mutex acks_mutex;
  std::condition_variable acks_cv;
  std::map<int, Pending> pending;
  bool first_answered = false;
  int first_connack = -1;

  std::atomic<bool> connected{false};
  std::atomic<bool> closing{false};   // reading ends; what was read is still handled
  std::atomic<bool> stopping{false};  // handlers run no more
};

MQTTClient::MQTTClient(const mq::MQTT& cfg, const MQTTOptions& options)
    : impl_(std::make_unique<Impl>(*this, cfg, options)) {
  impl_->Start();
}

MQTTClient::~MQTTClient() = default;

void MQTTClient::Callback(mq::Callback& cb) { impl_->callbacks.Add(cb); }

void MQTTClient::Consume(const context::Context&, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) {
  const std::string plain = JoinTopic(topicParams, kSeparator);
  if (!impl_->cfg.EnableSubShare) {
    impl_->Subscribe(plain, plain, splitN, std::move(handler));
    return;
  }
  impl_->Subscribe("$share/" + impl_->cfg.ServerName + "/" + plain, plain, splitN, std::move(handler));
}

void MQTTClient::ConsumeCloseShare(const context::Context&, const std::vector<std::string>& topicParams,
                                   int splitN, Handler handler) {
  const std::string plain = JoinTopic(topicParams, kSeparator);
  impl_->Subscribe(plain, plain, splitN, std::move(handler));
}

void MQTTClient::Publish(const context::Context&, const std::vector<std::string>& topicParams,
                         std::string_view payload) {
  CheckPublishParts(topicParams, kSeparator, kReserved);
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::runtime_error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  }
  const std::string topic = JoinTopic(topicParams, kSeparator);
  impl_->Request([&](int* mid) {
    return mosquitto_publish(impl_->mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false);
  });
}

void MQTTClient::UnSubscription(const context::Context&, const std::vector<std::string>& topicParams) {
  const std::string filter = JoinTopic(topicParams, kSeparator);
  {
    std::unique_lock lock(impl_->subs_mutex);
    impl_->subs.erase(filter);
  }
  impl_->Request([&](int* mid) { return mosquitto_unsubscribe(impl_->mosq, mid, filter.c_str()); });
}

const mq::MQTT& MQTTClient::Config() const { return impl_->cfg; }

std::string MQTTClient::ClientID() const { return impl_->client_id; }

MQTTClient::Counters MQTTClient::Stats() const {
  const HandOffCounters c = impl_->gate.Counters();
  return Counters{c.Received, c.Dropped, c.MaxQueued, c.MaxBytes};
}

std::unique_ptr<MQTTClient> NewMQTTClient(const mq::MQTT& cfg, const MQTTOptions& options) {
  return std::make_unique<MQTTClient>(cfg, options);
}

}  // namespace service::mq
