// What the queue adapter tests share: unique names on a shared broker, and an
// inbox that collects what handlers receive, with bounded waits.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/mq/mq.h"

namespace tests::mq {

inline constexpr std::chrono::seconds kWait{60};

// Unique per test and process: test binaries share the brokers.
inline std::string Unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Handler name -> what it received, in arrival order.
using Messages = std::map<std::string, std::vector<Message>>;

class Inbox {
 public:
  // Messages whose payload is `ignored` (a warm-up) count for WaitUntil only.
  explicit Inbox(std::string ignored = {}) : ignored_(std::move(ignored)) {}

  service::mq::Handler Handler(std::string name = "") {
    return [this, name](std::string_view topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::lock_guard lock(mutex_);
      by_name_[name].push_back(Message{std::string(topic), parts, std::string(payload)});
      cv_.notify_all();
    };
  }
  // True once `done` holds over all messages; `done` runs under the inbox's lock.
  bool WaitUntil(const std::function<bool(const Messages&)>& done, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(by_name_); });
  }
  bool WaitCount(const std::string& name, std::size_t n) {
    return WaitUntil([&](const Messages&) { return Kept(name).size() >= n; });
  }
  std::vector<Message> Of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return Kept(name);
  }
  // Whether `name` received a message of `topic`.
  static bool Got(const Messages& messages, const std::string& name, const std::string& topic) {
    auto it = messages.find(name);
    if (it == messages.end()) return false;
    for (const Message& m : it->second) {
      if (m.topic == topic) return true;
    }
    return false;
  }

 private:
  std::vector<Message> Kept(const std::string& name) {
    std::vector<Message> out;
    for (const Message& m : by_name_[name]) {
      if (ignored_.empty() || m.payload != ignored_) out.push_back(m);
    }
    return out;
  }

  const std::string ignored_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Messages by_name_;
};

}  // namespace tests::mq
