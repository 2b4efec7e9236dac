// The MQTT 3.1/3.1.1 adapter of MQ over one client connection: clean session,
// QoS 0, shared subscriptions when the section enables them, automatic
// reconnection with the reconnect callbacks called after every event.
//
// Threads: the client library's network thread only copies each message into
// a bounded hand-off; the adapter's worker pool runs the handlers (one after
// another in arrival order when `Order` is set); a thread of the adapter's own
// runs the reconnect callbacks, one at a time in event order.
// The network thread never waits on the handlers: a message that does not fit
// in the hand-off's byte bound is dropped and counted (hand_off.h), so the
// broker is always read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/mq/config.h"
#include "service/mq/hand_off.h"
#include "service/mq/mq.h"

namespace service::mq {

using MQTTOptions = HandOffOptions;

class MQTTClient final : public MQ {
 public:
  struct Counters {
    std::uint64_t Received = 0;   // messages read from the broker
    std::uint64_t Dropped = 0;    // refused by the full hand-off
    std::size_t MaxQueued = 0;    // highest number waiting for a handler
    std::size_t MaxBytes = 0;     // highest number of bytes waiting
  };

  // Connects and waits for the broker's answer; throws the client's error.
  MQTTClient(const mq::MQTT& cfg, const MQTTOptions& options = {});
  // Disconnects, then handles the messages already read within
  // MQTTOptions::DrainTimeout; those left are dropped, logged and counted
  // (MQTTOptions::Unhandled).
  ~MQTTClient() override;

  void Callback(mq::Callback& cb) override;
  void Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
               Handler handler) override;
  void ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) override;
  void Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
               std::string_view payload) override;
  void UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;

  // The section with its defaults applied.
  const mq::MQTT& Config() const;
  // The client id sent to the broker; empty when the section has no prefix
  // (the client library then makes a random one).
  std::string ClientID() const;
  Counters Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<MQTTClient> NewMQTTClient(const mq::MQTT& cfg, const MQTTOptions& options = {});

}  // namespace service::mq
