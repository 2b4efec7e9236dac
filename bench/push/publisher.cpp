#include "bench/push/publisher.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace bench::push {

struct Publisher::State {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  int rc = -1;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::int64_t> last_sent_ns{0};
};

Publisher::Publisher(const std::string& host, int port, int qos, const std::string& id)
    : state_(std::make_unique<State>()), qos_(qos) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(id.c_str(), true, state_.get());
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* obj, int rc) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->mu);
    s->answered = true;
    s->rc = rc;
    s->cv.notify_all();
  });
  mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* obj, int) {
    auto* s = static_cast<State*>(obj);
    s->last_sent_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count(),
                          std::memory_order_relaxed);
    s->sent.fetch_add(1, std::memory_order_relaxed);
  });
  int rc = mosquitto_connect_async(mosq_, host.c_str(), port, 60);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("mqtt connect to " + host + ":" + std::to_string(port) + ": " + mosquitto_strerror(rc));
  }
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->answered; }) || state_->rc != 0) {
    lock.unlock();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("mqtt broker " + host + ":" + std::to_string(port) + " did not accept the connection");
  }
}

Publisher::~Publisher() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

bool Publisher::Publish(const std::string& topic, const std::string& payload) {
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos_,
                           false) == MOSQ_ERR_SUCCESS;
}

std::uint64_t Publisher::Sent() const { return state_->sent.load(std::memory_order_relaxed); }

std::int64_t Publisher::LastSentNs() const { return state_->last_sent_ns.load(std::memory_order_relaxed); }

}  // namespace bench::push
