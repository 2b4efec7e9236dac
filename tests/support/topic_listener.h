// What arrives on a topic filter of the test broker (mosquitto), each as
// "<topic> <payload>", in arrival order. Links service_mq.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/mq/config.h"
#include "service/mq/mq.h"
#include "tests/support/servers.h"

namespace tests::support {

class TopicListener {
 public:
  // Subscribes `filter` (parts, e.g. {"tabledata", project, "#"}) without a
  // share group on `broker` (the shared one when none); `client_prefix`
  // names the broker client.
  TopicListener(const std::vector<std::string>& filter, int splitN, const std::string& client_prefix,
                const ServerInfo& broker = Mosquitto()) {
    service::mq::Config mc;
    mc.MQType = "MQTT";
    mc.MQTT.Host = broker.host;
    mc.MQTT.Port = broker.port;
    mc.MQTT.ClientIdPrefix = client_prefix;
    mq_ = service::mq::NewMQ(mc);
    mq_->ConsumeCloseShare(service::context::Background(), filter, splitN,
                           [this](std::string_view topic, const std::vector<std::string>&, std::string_view payload) {
                             std::lock_guard lock(m_);
                             got_.push_back(std::string(topic) + " " + std::string(payload));
                             cv_.notify_all();
                           });
  }

  // Waits (bounded) until n messages arrived; what arrived by then.
  std::vector<std::string> Wait(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::unique_ptr<service::mq::MQ> mq_;  // last: stops delivering before the rest goes
};

}  // namespace tests::support
