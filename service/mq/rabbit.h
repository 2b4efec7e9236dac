// The AMQP 0.9.1 adapter of MQ over one connection. Topic parts become dotted
// routing keys on a durable topic exchange; each subscription declares its
// queue (durable, deleted with its last consumer), binds it, and consumes it
// with automatic acknowledgement. The names of the exchange and the queue are
// not configured: each call takes them from its call context (ExchangeKey,
// QueueKey; texts). There is no reconnection, and the reconnect callbacks are
// never called.
//
// Threads: the client library is not thread-safe, so one I/O thread of the
// adapter owns the connection: every operation runs there and the caller
// waits for it. The I/O thread only copies each delivery into the
// subscription's hand-off, never waiting (see hand_off.h); the adapter's worker pool
// runs the handlers, one delivery after another per subscription.
#pragma once

#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/mq/config.h"
#include "service/mq/hand_off.h"
#include "service/mq/mq.h"

namespace service::mq {

// The call-context names the adapter reads: "exchange" and "queue".
extern const context::Key ExchangeKey;
extern const context::Key QueueKey;

class RabbitClient final : public MQ {
 public:
  // Connects and logs in; throws "创建AMQP客户端错误: ..." with the cause.
  RabbitClient(const mq::RabbitMQ& cfg, const HandOffOptions& options = {});
  // Closes the connection (a failure is logged), then handles the deliveries
  // already read within HandOffOptions::DrainTimeout; those left are dropped,
  // logged and counted (HandOffOptions::Unhandled).
  ~RabbitClient() override;

  // Ignored: the adapter never calls back.
  void Callback(mq::Callback& cb) override;
  void Consume(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
               Handler handler) override;
  // The same as Consume: the queue of the call context decides who shares.
  void ConsumeCloseShare(const context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                         Handler handler) override;
  void Publish(const context::Context& ctx, const std::vector<std::string>& topicParams,
               std::string_view payload) override;
  // Cancels the consumers of the parts on their own channels and closes those.
  void UnSubscription(const context::Context& ctx, const std::vector<std::string>& topicParams) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<RabbitClient> NewRabbitClient(const mq::RabbitMQ& cfg, const HandOffOptions& options = {});

}  // namespace service::mq
