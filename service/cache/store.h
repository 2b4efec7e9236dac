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
// What the stores hold together is bounded by bytes (`SetLocalBytes`): each
// entry is weighed as it comes in (its key, the bytes its caller gives,
// and kEntryOverhead), and when the total passes the bound the oldest
// entries of any store go first. An entry heavier than the whole bound is
// not kept (its caller still uses it), and an older value under its key
// goes.
//
// Threads: every member may be called from any thread. A value handed out
// is shared with the store and every other reader: nobody changes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// the allocator keeps of them goes back to the system (an ask of the
// process's one trimmer, service/util/trim/trim.h).
void HandBack(std::size_t removed);

// What every local store may hold together (`Cache.LocalBytes`), and what
// they hold now.
inline constexpr std::size_t kDefaultLocalBytes = 128u << 20;
void SetLocalBytes(std::size_t bytes);
std::size_t LocalBytes();
std::size_t LocalBytesHeld();

// What an entry weighs beyond its key and its caller's bytes: the map's
// node, the value's control block, the deadline.
inline constexpr std::size_t kEntryOverhead = 256;

namespace detail {

// A store as the byte bound sees it.
class Evictable {
 public:
  // Removes key's entry when it is still the one stored as `gen`.
  virtual void Evict(const std::string& key, std::uint64_t gen) = 0;

 protected:
  ~Evictable() = default;
};

// The bound shared by every store, and their entries in the order they came.
class Budget {
 public:
  std::size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  void Add(std::size_t weight) { held_.fetch_add(weight, std::memory_order_relaxed); }
  void Release(std::size_t weight) { held_.fetch_sub(weight, std::memory_order_relaxed); }
  // Notes the entry just counted in (Add), then evicts the oldest entries
  // until what is held is within the bound. Call it under no store's lock.
  void Came(Evictable* store, const std::string& key, std::uint64_t gen, Clock::time_point expires);
  // Forgets the notes of entries expired by now (after a sweep), or of a
  // store that goes.
  void Prune(Clock::time_point now);
  void Forget(const Evictable* store);

 private:
  struct Note {
    Evictable* store;
    std::string key;
    std::uint64_t gen;
    Clock::time_point expires;
  };
  std::atomic<std::size_t> limit_{kDefaultLocalBytes};
  std::atomic<std::size_t> held_{0};
  std::mutex mu_;
  std::deque<Note> order_;
};

Budget& TheBudget();

}  // namespace detail

template <class V>
class Store final : public detail::Evictable {
 public:
  explicit Store(Clock::duration sweep = kSweepInterval) : budget_(detail::TheBudget()) {
    if (sweep > Clock::duration::zero()) janitor_ = std::thread([this, sweep] { Janitor(sweep); });
  }
  ~Store() {
    {
      std::lock_guard lock(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (janitor_.joinable()) janitor_.join();
    budget_.Forget(this);
    for (Shard& s : shards_) {
      for (auto& [key, item] : s.items) budget_.Release(item.weight);
    }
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

  // bytes: what the value holds (its text, its decoded form), as its
  // caller weighs it.
  void Set(const std::string& key, std::shared_ptr<const V> value, std::size_t bytes = 0,
           Clock::duration lifetime = kLifetime) {
    Shard& s = shard(key);
    const auto expires = Now() + lifetime;
    const std::size_t weight = key.size() + bytes + kEntryOverhead;
    std::shared_ptr<const V> old;  // released outside the lock
    if (weight > budget_.Limit()) {
      std::unique_lock lock(s.mu);
      if (auto it = s.items.find(key); it != s.items.end()) {
        old = std::move(it->second.value);
        budget_.Release(it->second.weight);
        s.items.erase(it);
      }
      return;
    }
    const std::uint64_t gen = next_gen_.fetch_add(1, std::memory_order_relaxed);
    {
      std::unique_lock lock(s.mu);
      Item& item = s.items[key];
      budget_.Release(item.weight);
      budget_.Add(weight);
      old = std::move(item.value);
      item = Item{std::move(value), expires, weight, gen};
    }
    budget_.Came(this, key, gen, expires);
  }

  void Evict(const std::string& key, std::uint64_t gen) override {
    Shard& s = shard(key);
    std::shared_ptr<const V> old;  // released outside the lock
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end() || it->second.gen != gen) return;
    old = std::move(it->second.value);
    budget_.Release(it->second.weight);
    s.items.erase(it);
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
          budget_.Release(it->second.weight);
          it = s.items.erase(it);
        } else {
          ++it;
        }
      }
      removed += gone.size();
    }
    budget_.Prune(now);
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
    std::size_t weight = 0;
    std::uint64_t gen = 0;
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

  detail::Budget& budget_;
  std::atomic<std::uint64_t> next_gen_{1};
  std::array<Shard, kShards> shards_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread janitor_;
};

}  // namespace service::cache
