// A text-keyed in-memory cache whose entries expire a fixed time after they
// were last stored. An expired entry reads as absent at once; a background
// thread removes expired entries every clean-up interval, so what they hold is
// released outside the callers' paths. A cache with a capacity keeps at most
// that many entries: storing a new key into a full cache drops the entry that
// was stored least recently (callers that store again on each use make that
// the least recently used).
//
// Threads: every member may be called from any thread. Values are released
// outside the cache's lock (a value may be costly to destroy).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // on the real clock and asks `now` what has expired. `capacity` 0 sets no
  // bound.
  Cache(Clock::duration lifetime, Clock::duration cleanup_interval, NowFunc now = {}, std::size_t capacity = 0)
      : lifetime_(lifetime),
        now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
        capacity_(capacity) {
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

  // Stores `value` under `key` for the default lifetime from now. In a full
  // cache a new key first drops the least recently stored entry; it is
  // released on this thread once the lock is given up.
  void Set(const std::string& key, V value) {
    V old;
    V evicted;
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) {
      if (capacity_ != 0 && items_.size() >= capacity_) evicted = EvictOldest();
      it = items_.emplace(key, Item{}).first;
    }
    Item& item = it->second;
    old = std::exchange(item.value, std::move(value));
    item.expires = now_() + lifetime_;
    item.stored = ++stores_;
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
    std::uint64_t stored = 0;  // the Set that stored it last, counted from 1
  };

  // Called with the lock held and at least one entry. A scan: the bound is
  // small and a new key is rare next to the work its value stands for.
  V EvictOldest() {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->second.stored < oldest->second.stored) oldest = it;
    }
    V value = std::move(oldest->second.value);
    items_.erase(oldest);
    return value;
  }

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
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t stores_ = 0;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, Item> items_;
  std::thread janitor_;
};

}  // namespace service::util::expcache
