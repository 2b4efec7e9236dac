// The queue as the websocket service has it: the adapter until the owner
// releases it. Work of the service still running then (its stop writes)
// may publish: that fails from then on instead of reaching a released
// adapter. The owner closes the handle and releases the adapter before the
// service, so that no handler and no reconnect callback reaches the service
// once it is gone.
//
// Held (the wiring's), until Open the subscriptions and the reconnect
// callback the service asks for are kept, not made: the service takes no share of a shared
// subscription (or of a consumer group) before start-up has bound its ports
// and reached etcd, so an instance that fails to start takes no messages
// from the others.
//
// Threads: any; Close waits for the publications in progress.
#pragma once

#include <functional>
#include <mutex>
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
  // held: keep the subscriptions until Open; else make each at once.
  explicit QueueHandle(service::mq::MQ& mq, bool held = false) : mq_(mq), open_(!held) {}

  // Publications refused from now on; waits for those in progress.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
  }

  // Makes what was asked for until now, in the order asked; from then on
  // each request goes straight to the adapter. Throws the adapter's failure.
  void Open() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(pending_mu_);
      open_ = true;
      pending.swap(pending_);
    }
    for (auto& make : pending) make();
  }

  void Callback(service::mq::Callback& cb) override {
    MakeOrKeep([this, &cb] { mq_.Callback(cb); });
  }
  void Consume(const service::context::Context& ctx, const std::vector<std::string>& topicParams, int splitN,
               service::mq::Handler handler) override {
    MakeOrKeep([this, ctx, topicParams, splitN, handler = std::move(handler)]() mutable {
      mq_.Consume(ctx, topicParams, splitN, std::move(handler));
    });
  }
  void ConsumeCloseShare(const service::context::Context& ctx, const std::vector<std::string>& topicParams,
                         int splitN, service::mq::Handler handler) override {
    MakeOrKeep([this, ctx, topicParams, splitN, handler = std::move(handler)]() mutable {
      mq_.ConsumeCloseShare(ctx, topicParams, splitN, std::move(handler));
    });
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
  // Runs make now once open, else keeps it for Open.
  void MakeOrKeep(std::function<void()> make) {
    {
      std::lock_guard lock(pending_mu_);
      if (!open_) {
        pending_.push_back(std::move(make));
        return;
      }
    }
    make();
  }

  service::mq::MQ& mq_;
  std::shared_mutex mu_;
  bool closed_ = false;
  std::mutex pending_mu_;
  bool open_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace app
