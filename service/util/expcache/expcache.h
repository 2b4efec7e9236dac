// A text-keyed in-memory cache whose entries expire a fixed time after they
// were last stored. An expired entry reads as absent at once; a background
// thread removes expired entries every clean-up interval, so what they hold is
// released outside the callers' paths.
//
// Threads: every member may be called from any thread. Values are released
// outside the cache's lock (a value may be costly to destroy).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace service::util::expcache {

using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

template <class V>
class Cache {
 public:
  // `now` stands in for the clock in tests; the clean-up thread always waits
  // on the real clock and asks `now` what has expired.
  Cache(Clock::duration lifetime, Clock::duration cleanup_interval, NowFunc now = {})
      : lifetime_(lifetime), now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })) {
    if (cleanup_interval > Clock::duration::zero()) {
      janitor_ = std::thread([this, cleanup_interval] { Janitor(cleanup_interval); });
    }
  }
  ~Cache() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (janitor_.joinable()) janitor_.join();
    std::map<std::string, Item> items;
    {
      std::lock_guard lock(mu_);
      items.swap(items_);
    }
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::optional<V> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || it->second.expires <= now_()) return std::nullopt;
    return it->second.value;
  }

  // Stores `value` under `key` for the default lifetime from now.
  void Set(const std::string& key, V value) {
    V old;
    std::lock_guard lock(mu_);
    Item& item = items_[key];
    old = std::exchange(item.value, std::move(value));
    item.expires = now_() + lifetime_;
  }

  // Removes `key` when `match` holds for its value.
  void DeleteIf(const std::string& key, const std::function<bool(const V&)>& match) {
    V old;
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || !match(it->second.value)) return;
    old = std::move(it->second.value);
    items_.erase(it);
  }

  // Removes every expired entry now.
  void DeleteExpired() {
    std::vector<V> gone;
    std::lock_guard lock(mu_);
    const auto now = now_();
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.expires <= now) {
        gone.push_back(std::move(it->second.value));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t ItemCount() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value{};
    Clock::time_point expires;
  };

  void Janitor(Clock::duration interval) {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (cv_.wait_for(lock, interval, [this] { return stop_; })) break;
      lock.unlock();
      DeleteExpired();
      lock.lock();
    }
  }

  const Clock::duration lifetime_;
  const NowFunc now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, Item> items_;
  std::thread janitor_;
};

}  // namespace service::util::expcache
