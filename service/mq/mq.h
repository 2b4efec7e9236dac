// The one publish/subscribe interface over the message brokers, and the
// factory that builds the adapter the configuration names.
//
// Threads: every operation of an MQ may be called from any thread, also
// concurrently. Handlers run on the adapter's worker threads, never on the
// broker client's network thread; callbacks run on one worker at a time, in
// the order of the connection events.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"

namespace boost::asio {
class thread_pool;
}

namespace service::mq {

// Topic text, topic parts (split as the subscription asked), payload; the
// arguments are valid for the duration of the call only. A handler with more
// to do than copying the message hands the work on and returns.
using Handler =
    std::function<void(std::string_view topic, const std::vector<std::string>& topicParams, std::string_view payload)>;

struct Config;
class MQ;
class UnhandledMessages;

inline constexpr std::size_t kDefaultHandOffBytes = 64u << 20;

// Where an adapter runs its handlers, and its bounded hand-off from the
// broker client's thread to them (hand_off.h, handler_pool.h).
struct HandOffOptions {
  // The worker pool the handlers run on (the wiring's); null: a pool of the
  // adapter's own with `Workers` threads.
  std::shared_ptr<boost::asio::thread_pool> Pool;
  std::size_t Workers = 4;  // handler tasks of the adapter at once
  // Bytes of messages (topic and payload) waiting for a handler; beyond it a
  // message is dropped and counted (`Config::HandOffBytes`).
  std::size_t QueueBytes = kDefaultHandOffBytes;
  // At the close, how long the messages already read may still be handled
  // (MQTT and AMQP: they were taken from the broker and exist nowhere else).
  std::chrono::milliseconds DrainTimeout{5000};
  // Where the adapter counts what it read and never handed on (unhandled.h),
  // for its owner's stop; null: a count of the adapter's own. MQTT and AMQP
  // only: Kafka reads again what it did not hand on.
  std::shared_ptr<UnhandledMessages> Unhandled;
};

// Reconnect callback. Throwing from either ends the process. Neither may call
// MQ::Callback of the same adapter (it would wait for itself).
class Callback {
 public:
  virtual ~Callback() = default;
  // Connected (again): subscribe anew through mq.
  virtual void Connect(MQ& mq) = 0;
  // The connection, or a subscription, was lost.
  virtual void Lost(MQ& mq) = 0;
};

// Closes its broker connection in its destructor (a close failure is logged).
// Failures are thrown as std::runtime_error (std::invalid_argument for
// topic parts refused for publishing); the adapter stays usable.
class MQ {
 public:
  virtual ~MQ() = default;
  // Registers cb, which must outlive the adapter's use of it. Registering
  // twice calls twice.
  virtual void Callback(mq::Callback& cb) = 0;
  // Subscribes, shared between the service's instances where the broker and
  // the configuration allow it; returns once the broker acknowledged. A
  // subscription of the same address replaces the earlier one's handler.
  virtual void Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                       Handler handler) = 0;
  // As Consume, but never shared: every instance gets every message.
  virtual void ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams,
                                 int splitN, Handler handler) = 0;
  // Sends payload unchanged; returns once it was sent.
  virtual void Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
                       std::string_view payload) = 0;
  virtual void UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) = 0;
};

// The adapter `cfg.MQType` names, in any letter case: "MQTT", "KAFKA" or
// "RABBIT", connected when this returns, its handlers where `options` says
// (its hand-off bound `cfg.HandOffBytes` when that is set);
// anything else throws "未知mq类型" with the value and the choices.
std::unique_ptr<MQ> NewMQ(const Config& cfg, const HandOffOptions& options = {});

}  // namespace service::mq
