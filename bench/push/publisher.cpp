/*
 * Runs two kinds of MQTT client, one that sends and one that notes arrival times, each on a
 * libmosquitto network thread. A constructor sets the callbacks, connects, and blocks until the
 * connect callback has stored the broker's code in the Answer part of its State. From then on the
 * callbacks write State on the network thread while the caller reads it, through atomics in the
 * publisher and under the mutex in the subscriber. The callbacks hold a raw pointer to State, so
 * the network thread must end before State is freed.
 */
#include "bench/push/publisher.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <stdexcept>

namespace bench::push {

namespace {

// The broker's answer to a connection.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  // Any value but 0 counts as a refusal, so an unset code cannot pass for acceptance.
  int rc = -1;
  // Runs on the network thread, and again after a reconnect, when the newer code replaces the
  // older.
  void Set(int code) {
    std::lock_guard lock(mu);
    answered = true;
    rc = code;
    cv.notify_all();
  }
};

// Connects `mosq` (whose connect callback sets `answer`) on its own network
// thread and waits up to 10 s for the broker to accept; else destroys it and
// throws.
void ConnectAndWait(mosquitto* mosq, const std::string& host, int port, Answer& answer) {
  int rc = mosquitto_connect_async(mosq, host.c_str(), port, 60);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq);
    throw std::runtime_error("mqtt connect to " + host + ":" + std::to_string(port) + ": " + mosquitto_strerror(rc));
  }
  std::unique_lock lock(answer.mu);
  // The predicate covers an answer that came before the wait began as well as a spurious wakeup.
  // On a timeout the code is not looked at.
  if (!answer.cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.answered; }) || answer.rc != 0) {
    // The network thread may be blocked in Set on this mutex; stopping it with the lock held could
    // hang.
    lock.unlock();
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, true);
    mosquitto_destroy(mosq);
    // A throwing constructor runs no destructor, which is why the client is destroyed here and not
    // left to Close.
    throw std::runtime_error("mqtt broker " + host + ":" + std::to_string(port) + " did not accept the connection");
  }
}

// Disconnects, ends the network thread and lets the library go.
void Close(mosquitto* mosq) {
  // The disconnect must come first: without force, mosquitto_loop_stop waits for the network
  // thread, which ends only once the client has disconnected.
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
}

}  // namespace

// Deriving from Answer lets one user pointer serve the connect callback and the counters alike.
struct Publisher::State : Answer {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::int64_t> last_sent_ns{0};
};

Publisher::Publisher(const std::string& host, int port, int qos, const std::string& id)
    : state_(std::make_unique<State>()), qos_(qos) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(id.c_str(), true, state_.get());
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* obj, int rc) { static_cast<State*>(obj)->Set(rc); });
  mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* obj, int) {
    auto* s = static_cast<State*>(obj);
    // Both stores are relaxed and separate, so a reader may see the new time with the old count.
    s->last_sent_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count(),
                          std::memory_order_relaxed);
    s->sent.fetch_add(1, std::memory_order_relaxed);
  });
  ConnectAndWait(mosq_, host, port, *state_);
}

Publisher::~Publisher() {
  // Members are destroyed after this body, so state_ outlives the network thread that uses it.
  Close(mosq_);
}

bool Publisher::Publish(const std::string& topic, const std::string& payload) {
  // Success means the library took the message, not that it was sent; Sent tells that later. The
  // last argument leaves the message unretained.
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos_,
                           false) == MOSQ_ERR_SUCCESS;
}

std::uint64_t Publisher::Sent() const { return state_->sent.load(std::memory_order_relaxed); }

std::int64_t Publisher::LastSentNs() const { return state_->last_sent_ns.load(std::memory_order_relaxed); }

struct PlainSubscriber::State : Answer {
  std::vector<std::string> topics;
  std::map<std::string, std::int64_t> arrived;  // under mu
};

PlainSubscriber::PlainSubscriber(const std::string& host, int port, const std::string& id,
                                 const std::vector<std::string>& topics)
    : state_(std::make_unique<State>()) {
  // Filled before the connection starts, because the connect callback reads the topics without the
  // lock.
  state_->topics = topics;
  mosquitto_lib_init();
  mosq_ = mosquitto_new(id.c_str(), true, state_.get());
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
    auto* s = static_cast<State*>(obj);
    // Subscribing here rather than in the constructor renews the subscriptions after a reconnect,
    // which a clean session would otherwise lose.
    for (const std::string& t : s->topics) mosquitto_subscribe(m, nullptr, t.c_str(), 0);
    s->Set(rc);
  });
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
    // Taken before the parsing and the lock, so neither delays the recorded time.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    auto* s = static_cast<State*>(obj);
    const std::string_view text(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    // The pattern is 6 characters long. In {"id":"a1.."} it is found at 1, the id starts at 7 and
    // ends at 9, and 9 - 1 - 6 = 2 characters give "a1".
    const auto at = text.find("\"id\":\"");
    // The id ends at its closing quote, or at the padding ('.') after it.
    const auto end = at == std::string_view::npos ? at : text.find_first_of("\".", at + 6);
    if (end == std::string_view::npos) return;
    std::lock_guard lock(s->mu);
    // emplace leaves an existing entry alone, so a repeated id keeps its first arrival time.
    s->arrived.emplace(std::string(text.substr(at + 6, end - at - 6)), now);
  });
  ConnectAndWait(mosq_, host, port, *state_);
}

PlainSubscriber::~PlainSubscriber() {
  Close(mosq_);
}

std::int64_t PlainSubscriber::ArrivedNs(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->arrived.find(id);
  return it == state_->arrived.end() ? 0 : it->second;
}

}  // namespace bench::push
