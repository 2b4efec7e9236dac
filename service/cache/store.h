// The local store of the read-through caches: a text-keyed map of shared,
// read-only values, each with its own deadline. An entry past its deadline
// reads as absent at once; a background thread removes expired entries every
// sweep interval. Lookups never renew an entry.
//
// The sweep comes soon after an entry's 60 s, so that what a burst of new
// keys took (a fleet's new record names: an entry each in several stores)
// goes back within about a sweep of their end, and a sweep that removed many
// hands the freed memory back to the system.
//
// The map is split into shards, each behind a reader-writer lock, so that
// lookups (the push path reads these stores for every message) share their
// lock and never wait on each other; only a store or a sweep of that shard
// excludes them.
//
// Threads: every member may be called from any thread. A value handed out
// is shared with the store and every other reader: nobody changes it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace service::cache {

using Clock = std::chrono::steady_clock;

// How long every entry of the caches lives.
inline constexpr Clock::duration kLifetime = std::chrono::seconds(60);
// Each sweep walks one shard at a time under its lock: a store of 200 000
// entries holds a shard's readers about a millisecond.
inline constexpr Clock::duration kSweepInterval = std::chrono::seconds(10);

// The caches' clock; tests put their own in place (an empty function puts
// the real clock back). Set it before the calls it should govern.
Clock::time_point Now();
void SetClock(std::function<Clock::time_point()> now);

// After a sweep that removed `removed` entries: when they were many, what
// the allocator keeps of them goes back to the system.
void HandBack(std::size_t removed);

template <class V>
class Store {
 public:
  explicit Store(Clock::duration sweep = kSweepInterval) {
    if (sweep > Clock::duration::zero()) janitor_ = std::thread([this, sweep] { Janitor(sweep); });
  }
  ~Store() {
    {
      std::lock_guard lock(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (janitor_.joinable()) janitor_.join();
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The unexpired value under key, or null.
  std::shared_ptr<const V> Get(const std::string& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end() || it->second.expires <= Now()) return nullptr;
    return it->second.value;
  }

  void Set(const std::string& key, std::shared_ptr<const V> value, Clock::duration lifetime = kLifetime) {
    Shard& s = shard(key);
    const auto expires = Now() + lifetime;
    std::shared_ptr<const V> old;  // released outside the lock
    std::unique_lock lock(s.mu);
    Item& item = s.items[key];
    old = std::move(item.value);
    item.value = std::move(value);
    item.expires = expires;
  }

  // Removes every expired entry now; returns how many.
  std::size_t DeleteExpired() {
    const auto now = Now();
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      std::vector<std::shared_ptr<const V>> gone;  // released outside the lock
      std::unique_lock lock(s.mu);
      for (auto it = s.items.begin(); it != s.items.end();) {
        if (it->second.expires <= now) {
          gone.push_back(std::move(it->second.value));
          it = s.items.erase(it);
        } else {
          ++it;
        }
      }
      removed += gone.size();
    }
    return removed;
  }

  // Entries held, expired ones not yet swept included.
  std::size_t ItemCount() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

 private:
  struct Item {
    std::shared_ptr<const V> value;
    Clock::time_point expires;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Item> items;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  void Janitor(Clock::duration interval) {
    std::unique_lock lock(stop_mu_);
    while (!stop_cv_.wait_for(lock, interval, [this] { return stop_; })) {
      lock.unlock();
      HandBack(DeleteExpired());
      lock.lock();
    }
  }

  std::array<Shard, kShards> shards_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread janitor_;
};

}  // namespace service::cache
