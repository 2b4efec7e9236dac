// The queue as the websocket service has it: the adapter until the owner
// releases it. Work of the service still running then (its stop writes)
// may publish: that fails from then on instead of reaching a released
// adapter. The owner closes the handle and releases the adapter before the
// service, so that no handler and no reconnect callback reaches the service
// once it is gone.
//
// Threads: any; Close waits for the publications in progress.
#pragma once

#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/mq/mq.h"

namespace app {

class QueueHandle final : public service::mq::MQ {
 public:
  explicit QueueHandle(service::mq::MQ& mq) : mq_(mq) {}

  // Publications refused from now on; waits for those in progress.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
  }

  void Callback(service::mq::Callback& cb) override { mq_.Callback(cb); }
  void Consume(const service::context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
               service::mq::Handler handler) override {
    mq_.Consume(ctx, topicParams, splitN, std::move(handler));
  }
  void ConsumeCloseShare(const service::context::Context& ctx, const std::vector<std::string>& topicParams,
                         int splitN, service::mq::Handler handler) override {
    mq_.ConsumeCloseShare(ctx, topicParams, splitN, std::move(handler));
  }
  void Publish(const service::context::Context& ctx, const std::vector<std::string>& topicParams,
               std::string_view payload) override {
    std::shared_lock lock(mu_);
    if (closed_) throw std::runtime_error("mq: closed");
    mq_.Publish(ctx, topicParams, payload);
  }
  void UnSubscription(const service::context::Context& ctx, const std::vector<std::string>& topicParams) override {
    mq_.UnSubscription(ctx, topicParams);
  }

 private:
  service::mq::MQ& mq_;
  std::shared_mutex mu_;
  bool closed_ = false;
};

}  // namespace app
