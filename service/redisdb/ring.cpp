/*
 * Spreads keys over several Redis servers: the key of a call is hashed to one live shard, and the
 * call is passed to that shard's own client on the caller's thread. A heartbeat thread pings the
 * shards in turn and, when one goes down or comes back, swaps in new lists of live shards, so the
 * keys of a lost shard move to the others. Commands and scripts without a key go to the first live
 * shard, while script loading goes to all live ones.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/redisdb/client.h"
#include "service/redisdb/cluster.h"
#include "service/redisdb/pool.h"
#include "service/redisdb/slot.h"

namespace service::redisdb {

namespace {

// The pause between rounds; the context of each ping runs out after twice this, 1 s.
constexpr auto kHeartbeat = std::chrono::milliseconds(500);
constexpr int kDownAfter = 3;  // failed heartbeats in a row

[[noreturn]] void AllDown() { throw std::runtime_error("redis: all ring shards are down"); }

}  // namespace

// Threads: `live` is written by the heartbeat thread under `mutex` and read
// by callers under a shared lock; the shard clients are shared by all.
struct Ring::Impl {
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Client>> shards;  // same order as names
  std::vector<int> failures;                     // heartbeat thread only

  // Guards the two live lists, which are replaced together because a position in one must fit the
  // other.
  mutable std::shared_mutex mutex;
  std::vector<std::string> live_names;
  std::vector<std::size_t> live;  // positions in `shards`

  std::mutex stop_mutex;
  std::condition_variable_any stop_cv;
  std::jthread heartbeat;

  // PickShard answers with a position in live_names, which `live` turns into one in `shards`. With
  // shard 1 of three down, live_names is {"0", "2"} and live is {0, 2}, so a pick of 1 means
  // shards[2].
  std::size_t Pick(std::string_view key) const {
    std::shared_lock lock(mutex);
    int i = PickShard(live_names, key);
    if (i < 0) AllDown();
    return live[static_cast<std::size_t>(i)];
  }

  // The reference may outlive the lock: `shards` is filled in the constructor and not changed
  // again before the destructor.
  Client& ShardOf(std::string_view key) { return *shards[Pick(key)]; }

  Client& First() {
    std::shared_lock lock(mutex);
    if (live.empty()) AllDown();
    return *shards[live.front()];
  }

  // Position 0 holds the command's name, so 0 is free to mean "no key".
  Client& ShardOf(const Command& command) {
    std::size_t key = detail::FirstKeyIndex(command);
    return key == 0 ? First() : ShardOf(command[key]);
  }

  Client& ShardOfKeys(const std::vector<std::string>& keys) { return keys.empty() ? First() : ShardOf(keys.front()); }

  // Copies the pointers so that callers talk to the servers without the lock; a slow shard would
  // otherwise hold up SetLive.
  std::vector<Client*> Live() const {
    std::shared_lock lock(mutex);
    if (live.empty()) AllDown();
    std::vector<Client*> out;
    for (std::size_t i : live) out.push_back(shards[i].get());
    return out;
  }

  // Builds both lists before locking, so callers wait only for two moves. `failures` needs no
  // lock: this runs in the constructor before the heartbeat starts, and after that on the
  // heartbeat thread.
  void SetLive() {
    std::vector<std::string> next_names;
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      if (failures[i] < kDownAfter) {
        next_names.push_back(names[i]);
        next.push_back(i);
      }
    }
    std::unique_lock lock(mutex);
    live_names = std::move(next_names);
    live = std::move(next);
  }

  void Beat(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(stop_mutex);
        // The predicate is constantly false, so the wait ends by time-out or by a stop request,
        // and the check after it tells which. A stop wakes it at once, so the destructor need not
        // sit out the pause.
        if (stop_cv.wait_for(lock, stop, kHeartbeat, [] { return false; })) return;
      }
      if (stop.stop_requested()) return;
      bool changed = false;
      for (std::size_t i = 0; i < shards.size() && !stop.stop_requested(); ++i) {
        bool up = true;
        try {
          auto [ctx, cancel] = context::Background().WithTimeout(kHeartbeat * 2);
          shards[i]->Ping(ctx);
          cancel();
        } catch (const std::exception&) {
          up = false;
        }
        bool was_down = failures[i] >= kDownAfter;
        // The count stops at kDownAfter and one good ping clears it. Going from 2 to 3 takes the
        // shard out, 3 to 3 changes nothing, and 3 to 0 brings it back.
        failures[i] = up ? 0 : std::min(failures[i] + 1, kDownAfter);
        changed = changed || was_down != (failures[i] >= kDownAfter);
      }
      if (changed) SetLive();
    }
  }
};

Ring::Ring(const Redis& config, std::int64_t db) : impl_(std::make_unique<Impl>()) {
  detail::Options options;  // the client's defaults
  options.password = config.Password;
  options.db = db;
  for (std::size_t i = 0; i < config.Addrs.size(); ++i) {
    // Placement hashes this name, not the address: reordering config.Addrs moves keys, while a new
    // address at the same position does not.
    impl_->names.push_back(std::to_string(i));
    impl_->shards.push_back(detail::NewNodeClient(config.Addrs[i], options));
  }
  // Shards start out live and leave only after three failed pings in a row.
  impl_->failures.assign(impl_->shards.size(), 0);
  impl_->SetLive();
  if (!impl_->shards.empty()) {
    // The thread holds a plain pointer to Impl, so it starts once the lists are filled and must
    // end before Impl is freed.
    impl_->heartbeat = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->Beat(stop); });
  }
}

Ring::~Ring() {
  // The heartbeat pings through the clients, so it has to be joined before they are freed.
  impl_->heartbeat.request_stop();
  if (impl_->heartbeat.joinable()) impl_->heartbeat.join();
  try {
    impl_->shards.clear();
  } catch (const std::exception& e) {
    logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("关闭redis ring错误");
  }
}

std::vector<std::string> Ring::Shards() const { return impl_->names; }

std::string Ring::ShardFor(std::string_view key) const { return impl_->names[impl_->Pick(key)]; }

Reply Ring::Do(const context::Context& ctx, const Command& command) { return impl_->ShardOf(command).Do(ctx, command); }

std::string Ring::Get(const context::Context& ctx, std::string_view key) { return impl_->ShardOf(key).Get(ctx, key); }

std::string Ring::Set(const context::Context& ctx, std::string_view key, std::string_view value, Duration expiration) {
  return impl_->ShardOf(key).Set(ctx, key, value, expiration);
}

// The keys may sit on different shards, so each gets its own call. If one throws, the keys before
// it stay deleted and the sum is lost.
std::int64_t Ring::Del(const context::Context& ctx, const std::vector<std::string>& keys) {
  std::int64_t sum = 0;
  for (const std::string& key : keys) sum += impl_->ShardOf(key).Del(ctx, {key});
  return sum;
}

// Only the first key chooses the shard. The others need the same hash tag to be found there, as in
// "{p}a" and "{p}b".
Reply Ring::Eval(const context::Context& ctx, const std::string& script, const std::vector<std::string>& keys,
                 const std::vector<std::string>& args) {
  return impl_->ShardOfKeys(keys).Eval(ctx, script, keys, args);
}

Reply Ring::EvalSha(const context::Context& ctx, const std::string& sha1, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args) {
  return impl_->ShardOfKeys(keys).EvalSha(ctx, sha1, keys, args);
}

std::string Ring::ScriptLoad(const context::Context& ctx, const std::string& script) {
  std::string hash;
  // The last shard's hash serves for all, as Redis names a script by the SHA-1 of its text.
  for (Client* shard : impl_->Live()) hash = shard->ScriptLoad(ctx, script);
  return hash;
}

std::vector<bool> Ring::ScriptExists(const context::Context& ctx, const std::vector<std::string>& hashes) {
  // A script counts as known only if each live shard has it, since its keys may lead to any of
  // them: {true, true} and {true, false} give {true, false}.
  std::vector<bool> all(hashes.size(), true);
  for (Client* shard : impl_->Live()) {
    std::vector<bool> known = shard->ScriptExists(ctx, hashes);
    for (std::size_t i = 0; i < all.size() && i < known.size(); ++i) all[i] = all[i] && known[i];
  }
  return all;
}

Reply Ring::Run(const context::Context& ctx, const Script& script, const std::vector<std::string>& keys,
                const std::vector<std::string>& args) {
  return impl_->ShardOfKeys(keys).Run(ctx, script, keys, args);
}

// Returns null when disabled, so callers must check before use.
std::unique_ptr<Ring> NewRing(bool enable, std::int64_t db, const Redis& config) {
  if (!enable) return nullptr;
  return std::make_unique<Ring>(config, db);
}

}  // namespace service::redisdb
