// The Kafka adapter of MQ. A topic's first part names the Kafka topic and the
// other parts travel in the message key, so one Kafka topic carries a family
// of MQTT-style topics; a subscription is a consumer-group member of the
// Kafka topic that filters its messages by the MQTT-style pattern of its
// parts ("+" and "#").
//
// Subscriptions are kept by address (the filter, and whether it is shared):
// subscribing an address again while its member runs replaces the handler
// and keeps the member, so re-subscribing after an interruption never adds a
// member or delivers twice. An interruption (a generation of a member ended
// by a rebalance, a consumption error, a broken broker connection, or the
// end of the subscription's context) leads, one second later, to one `Lost`
// and one `Connect` of the callbacks for all that happened in that second;
// members that ended for good are closed before `Connect`.
//
// A message is marked as consumed (for the automatic commit) once its
// handler ran, or the filter refused it, and only as far as every message
// before it in its partition is done too: a message whose handler did not
// run (the stop, a rebalance) is never committed past, and the partition's
// next reader reads again at most what was in flight. A full hand-off pauses
// the message's partition, which is read again from that message once the
// hand-off has drained: nothing is dropped.
//
// Threads: each member has a polling thread of its own, which only copies a
// message into the member's hand-off, never waiting (see hand_off.h); the adapter's
// worker pool runs the handlers, one message after another per subscription;
// the reconnect callbacks run on a thread of the adapter's own. A publication
// waits for the broker's acknowledgement on the calling thread.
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

struct KafkaOptions : HandOffOptions {
  // Between an interruption and the callbacks.
  std::chrono::milliseconds ReconnectDelay{1000};
};

class KafkaClient final : public MQ {
 public:
  struct Counters {
    HandOffCounters Messages;      // over every member
    std::uint64_t Assignments = 0;  // partition sets handed to members
    std::size_t Partitions = 0;     // assigned to the members now
    std::size_t Members = 0;        // members running now
    std::uint64_t Reconnects = 0;   // Lost/Connect sequences run
    std::uint64_t Pauses = 0;       // partitions paused for a full hand-off
  };

  // Checks the section and reaches a broker; throws the texts of the adapter.
  KafkaClient(const mq::Kafka& cfg, const KafkaOptions& options = {});
  // Closes the members (they leave their groups), the producer and the client.
  ~KafkaClient() override;

  void Callback(mq::Callback& cb) override;
  void Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
               Handler handler) override;
  void ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) override;
  void Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
               std::string_view payload) override;
  // Ends the subscriptions of the parts (shared and not), without callbacks.
  void UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;

  // The client id sent to the brokers; empty when the section has none.
  std::string ClientID() const;
  Counters Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<KafkaClient> NewKafkaClient(const mq::Kafka& cfg, const KafkaOptions& options = {});

}  // namespace service::mq
