/*
 * Runs commands against a Redis cluster by sending them to the master that holds their key's slot.
 * The slot map is read with CLUSTER SLOTS on first use and gives an address, whose connection pool
 * carries the exchange. Redirections, busy nodes and lost connections lead to a bounded number of
 * further tries, with the map reloaded where it seems out of date. Pipelines are split by node and
 * transactions by slot, and the replies are put back in the caller's order. Threads share the map
 * and the pools under separate mutexes, and a generation counter spares them repeated reloads.
 */
#include "service/redisdb/cluster.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/redisdb/slot.h"

namespace service::redisdb::detail {

namespace {

// Attempts count from 0, so Route and the transaction loop send at most four times: the first try
// and three more.
constexpr int kMaxRedirects = 3;

// Requires the Error kind, so a stored value that happens to begin with "MOVED " is not taken for
// a redirection.
bool StartsWith(const Reply& r, std::string_view prefix) {
  return r.kind == Reply::Kind::Error && std::string_view(r.text).starts_with(prefix);
}

// Command indexes 0..n-1 grouped by key_of(index, groups so far), groups in
// the order their keys first appear.
template <class Key, class KeyOf>
std::vector<std::pair<Key, std::vector<std::size_t>>> GroupIndexes(std::size_t n, KeyOf key_of) {
  std::vector<std::pair<Key, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < n; ++i) {
    Key key = key_of(i, groups);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({std::move(key), {i}});
    } else {
      it->second.push_back(i);
    }
  }
  return groups;
}

bool IsRedirect(const Reply& r) { return StartsWith(r, "MOVED ") || StartsWith(r, "ASK "); }

// States that pass by themselves: keys split by a slot migration, a cluster that is down, a node
// still loading its data. The same command may succeed a little later, so Redirect waits and does
// not look for another node.
bool IsBusy(const Reply& r) {
  return StartsWith(r, "TRYAGAIN") || StartsWith(r, "CLUSTERDOWN") || StartsWith(r, "LOADING");
}

// "MOVED 3999 127.0.0.1:6381" -> {3999, "127.0.0.1:6381"}.
std::pair<int, std::string> RedirectTarget(const Reply& r) {
  std::string_view text(r.text);
  std::size_t first = text.find(' ');
  std::size_t second = text.find(' ', first + 1);
  // A malformed redirection gives slot -1 and an empty address; callers test for both before they
  // write to slots_ or send anything there.
  if (first == std::string_view::npos || second == std::string_view::npos) return {-1, ""};
  int slot = 0;
  for (char c : text.substr(first + 1, second - first - 1)) slot = slot * 10 + (c - '0');
  return {slot, std::string(text.substr(second + 1))};
}

// Failures that another node cannot cure.
bool Final(const std::exception& e, const context::Context& ctx) {
  // Matches on message text, so these strings must stay equal to the ones pool.cpp gives its
  // connection pool and throws from Conn::Limit. If one side changes, the failure is taken for a
  // lost node and retried.
  std::string_view text(e.what());
  return ctx.Done() || text == "redis: connection pool timeout" || text == "redis: client is closed" ||
         text == "context deadline exceeded";
}

class RedisClusterClient final : public Client {
 public:
  // slots_ has its full size from the start, with empty addresses, so indexing by slot is valid
  // even before a map is installed.
  RedisClusterClient(std::vector<std::string> seeds, Options options)
      : seeds_(std::move(seeds)), options_(std::move(options)), slots_(kSlotCount) {}

  ~RedisClusterClient() override {
    std::lock_guard lock(pools_mutex_);
    for (auto& [addr, pool] : pools_) {
      // Caught per pool, so that one failing Close neither leaves the remaining pools unclosed nor
      // escapes the destructor, which would end the process.
      try {
        pool->Close();
      } catch (const std::exception& e) {
        logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("关闭redis错误");
      }
    }
  }

  std::string Address() const override {
    std::string out;
    for (const std::string& seed : seeds_) out.append(out.empty() ? "" : ",").append(seed);
    return out;
  }

  Reply Do(const context::Context& ctx, const Command& command) override {
    // Route returns nil and error replies as values. They become exceptions here, for single
    // commands, while Process passes them on to the pipeline.
    Reply reply = Route(ctx, command);
    Checked(reply);
    return reply;
  }

  std::vector<Reply> Process(const context::Context& ctx, const std::vector<Command>& commands,
                             bool transaction) override {
    if (commands.empty()) return {};
    return transaction ? ProcessTransactions(ctx, commands) : ProcessPipeline(ctx, commands);
  }

  // Keys of different slots: one command per slot, the counts added up.
  std::int64_t Del(const context::Context& ctx, const std::vector<std::string>& keys) override {
    return SumPerSlot(ctx, "DEL", keys);
  }

  std::int64_t Exists(const context::Context& ctx, const std::vector<std::string>& keys) override {
    return SumPerSlot(ctx, "EXISTS", keys);
  }

  std::string ScriptLoad(const context::Context& ctx, const std::string& script) override {
    std::string hash;
    // Each node keeps its own script cache, so the script must be loaded on every master. The
    // digest depends on the text alone, so the last answer serves for all. A failure throws at
    // once and leaves the later masters without the script.
    for (const std::string& addr : Masters(ctx)) {
      hash = AsText(PoolFor(addr).Exchange(ctx, Command{"SCRIPT", "LOAD", script}));
    }
    return hash;
  }

  std::vector<bool> ScriptExists(const context::Context& ctx, const std::vector<std::string>& hashes) override {
    // Starts at true and is narrowed by each master: answers of 1 and 0 for the same hash give
    // false, since a script missing on one master would fail for the keys held there.
    std::vector<bool> all(hashes.size(), true);
    Command command{"SCRIPT", "EXISTS"};
    command.insert(command.end(), hashes.begin(), hashes.end());
    for (const std::string& addr : Masters(ctx)) {
      Reply reply = PoolFor(addr).Exchange(ctx, command);
      Checked(reply);
      for (std::size_t i = 0; i < all.size() && i < reply.elements.size(); ++i) {
        all[i] = all[i] && AsFlag(reply.elements[i]);
      }
    }
    return all;
  }

 private:
  Pool& PoolFor(const std::string& addr) {
    std::lock_guard lock(pools_mutex_);
    // The reference stays valid after the lock is released, because the map holds the pools by
    // pointer and entries are not erased. Erasing one would leave other threads with a dangling
    // reference.
    auto& pool = pools_[addr];
    if (!pool) pool = std::make_unique<Pool>(addr, options_);
    return *pool;
  }

  std::vector<std::string> Masters(const context::Context& ctx) {
    EnsureLoaded(ctx);
    std::shared_lock lock(slots_mutex_);
    // Returns a copy, so callers can talk to the nodes without holding the slot lock during
    // network calls.
    return masters_;
  }

  void EnsureLoaded(const context::Context& ctx) {
    if (generation_.load() == 0) Reload(ctx, 0);
  }

  // Learns the slot map from the first node that answers CLUSTER SLOTS: the
  // known masters, then the seeds. Skipped when another thread has reloaded
  // since `seen`.
  void Reload(const context::Context& ctx, std::uint64_t seen) {
    // Held during the network exchange, so threads that find the map outdated wait for a single
    // reload. If two saw generation 4 and the first installs 5, the second finds 5 here and
    // returns without asking again.
    std::lock_guard reload(reload_mutex_);
    if (generation_.load() != seen) return;
    std::vector<std::string> candidates;
    {
      std::shared_lock lock(slots_mutex_);
      candidates = masters_;
    }
    candidates.insert(candidates.end(), seeds_.begin(), seeds_.end());
    if (candidates.empty()) throw std::runtime_error("redis: cluster has no nodes");
    std::exception_ptr last;
    for (const std::string& addr : candidates) {
      try {
        Reply reply = PoolFor(addr).Exchange(ctx, Command{"CLUSTER", "SLOTS"});
        Install(addr, Checked(reply));
        return;
      } catch (const std::exception& e) {
        last = std::current_exception();
        // A finished context or a closed client would fail the same way on the remaining
        // candidates.
        if (Final(e, ctx)) break;
      }
    }
    std::rethrow_exception(last);
  }

  void Install(const std::string& asked, const Reply& reply) {
    // The new map is built aside and swapped in whole, so readers see the old one or the new one
    // and no mixture. An answer without any usable master throws before the swap and keeps the old
    // map.
    std::vector<std::string> slots(kSlotCount);
    std::vector<std::string> masters;
    std::string asked_host = asked.substr(0, asked.rfind(':'));
    for (const Reply& range : reply.elements) {
      // A range holds its first slot, last slot, master and then replicas; the master at index 2
      // is the one used. Skipped ranges leave their slots empty, and AddrOf then falls back to the
      // masters in turn.
      if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
      const Reply& node = range.elements[2];
      std::string host = node.elements[0].text;
      // A node may not know its own host name. The host it was reached under is then combined with
      // the port it reports: asked at node:7000 and told port 7001, this records node:7001.
      if (host.empty() || host == "?") host = asked_host;
      std::string addr = host + ":" + std::to_string(node.elements[1].integer);
      // Clamping both ends keeps the writes inside the vector whatever the server sends; a range
      // that ends before it starts writes nothing.
      std::int64_t from = std::max<std::int64_t>(0, range.elements[0].integer);
      std::int64_t to = std::min<std::int64_t>(kSlotCount - 1, range.elements[1].integer);
      for (std::int64_t s = from; s <= to; ++s) slots[static_cast<std::size_t>(s)] = addr;
      if (std::find(masters.begin(), masters.end(), addr) == masters.end()) masters.push_back(addr);
    }
    if (masters.empty()) throw std::runtime_error("redis: cluster has no nodes");
    std::unique_lock lock(slots_mutex_);
    slots_ = std::move(slots);
    masters_ = std::move(masters);
    // Raised while the lock is still held, after the swap: a thread that sees the new number and
    // then takes the lock reads the new map.
    generation_.fetch_add(1);
  }

  // The master of `slot`; a keyless command (-1) or an uncovered slot goes
  // to the masters in turn.
  std::string AddrOf(const context::Context& ctx, int slot) {
    EnsureLoaded(ctx);
    std::shared_lock lock(slots_mutex_);
    if (slot >= 0 && !slots_[static_cast<std::size_t>(slot)].empty()) return slots_[static_cast<std::size_t>(slot)];
    if (masters_.empty()) throw std::runtime_error("redis: cluster has no nodes");
    // Being atomic, next_ may advance under a shared lock. With three masters, successive calls
    // pick 0, 1, 2, 0.
    return masters_[next_.fetch_add(1) % masters_.size()];
  }

  int SlotOf(const Command& command) {
    // Index 0 is the command name, so FirstKeyIndex uses 0 for "no key". The first key alone
    // decides the slot; a command with several keys needs them all in one slot, or the server
    // refuses it.
    std::size_t key = FirstKeyIndex(command);
    return key == 0 ? -1 : KeySlot(command[key]);
  }

  // Follows a redirection reply: true when the command should be sent again
  // (to `addr`, after ASKING when `asking`).
  bool Redirect(const context::Context& ctx, const Reply& reply, std::string& addr, bool& asking, int attempt) {
    if (StartsWith(reply, "MOVED ")) {
      auto [slot, target] = RedirectTarget(reply);
      // Read before the map is touched: if another thread reloads between here and the call below,
      // the numbers differ and the second reload is skipped.
      std::uint64_t seen = generation_.load();
      {
        std::unique_lock lock(slots_mutex_);
        // Patched before the reload, so that later commands for this slot reach the right node
        // even if the reload fails.
        if (slot >= 0 && slot < kSlotCount && !target.empty()) slots_[static_cast<std::size_t>(slot)] = target;
      }
      try {
        Reload(ctx, seen);  // a slot moved: others probably did too
      } catch (const std::exception&) {
        // the redirection itself still names the node to try
      }
      addr = target;
      asking = false;
      return !target.empty();
    }
    if (StartsWith(reply, "ASK ")) {
      addr = RedirectTarget(reply).second;
      // ASK applies to this one command while its slot is being migrated, so the map is left as it
      // is and other commands still go to the old node.
      asking = true;
      return !addr.empty();
    }
    if (IsBusy(reply)) {
      // Waits 10, 20 and then 30 ms on successive attempts. addr and asking are unchanged, so the
      // same node is tried again in the same way.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
      return true;
    }
    return false;
  }

  Reply Route(const context::Context& ctx, const Command& command) {
    return Route(ctx, command, AddrOf(ctx, SlotOf(command)), false);
  }

  Reply Route(const context::Context& ctx, const Command& command, std::string addr, bool asking) {
    int slot = SlotOf(command);
    for (int attempt = 0;; ++attempt) {
      Reply reply;
      try {
        if (asking) {
          // ASKING holds for the next command on the same connection, so both travel in one
          // exchange. Its own reply is dropped, and back() is the answer to the command.
          reply = std::move(PoolFor(addr).Exchange(ctx, std::vector<Command>{Command{"ASKING"}, command}).back());
        } else {
          reply = PoolFor(addr).Exchange(ctx, command);
        }
      } catch (const ServerError&) {
        // Error replies to the command are returned, not thrown, so this comes from the login
        // while dialling. Another look at the map would not change a refused password.
        throw;
      } catch (const std::runtime_error& e) {
        // The node may have gone: learn the map again and go where it points now.
        if (Final(e, ctx) || attempt >= kMaxRedirects) throw;
        std::string before = addr;
        try {
          Reload(ctx, generation_.load());
          addr = AddrOf(ctx, slot);
        } catch (const std::exception&) {
          throw e;
        }
        // Another try makes sense only if the map now names a different node. A keyless command
        // has slot -1, so AddrOf moves it on to the next master.
        if (addr == before) throw;
        asking = false;
        continue;
      }
      if (attempt >= kMaxRedirects || !Redirect(ctx, reply, addr, asking, attempt)) return reply;
    }
  }

  std::vector<Reply> ProcessPipeline(const context::Context& ctx, const std::vector<Command>& commands) {
    // Grouped by address and not by slot, so commands for different slots of one master share a
    // round trip.
    const auto groups = GroupIndexes<std::string>(commands.size(), [&](std::size_t i, const auto&) {
      return AddrOf(ctx, SlotOf(commands[i]));
    });
    std::vector<Reply> out(commands.size());
    for (const auto& [addr, indexes] : groups) {
      std::vector<Command> batch;
      for (std::size_t i : indexes) batch.push_back(commands[i]);
      std::vector<Reply> replies;
      try {
        replies = PoolFor(addr).Exchange(ctx, batch);
      } catch (const ServerError&) {
        throw;
      } catch (const std::runtime_error& e) {
        if (Final(e, ctx)) throw;
        for (std::size_t i : indexes) out[i] = Route(ctx, commands[i]);  // one by one, where the map now points
        continue;
      }
      // Only the commands the node turned away are sent again; the others keep their batch
      // replies. A resent command therefore runs after its neighbours in the batch. Route starts
      // its own count, so it still has its full number of attempts.
      for (std::size_t k = 0; k < indexes.size(); ++k) {
        std::string target = addr;
        bool asking = false;
        if (Redirect(ctx, replies[k], target, asking, 0)) {
          out[indexes[k]] = Route(ctx, commands[indexes[k]], target, asking);
        } else {
          out[indexes[k]] = std::move(replies[k]);
        }
      }
    }
    return out;
  }

  // One MULTI/EXEC per hash slot, in the order the slots first appear;
  // keyless commands join the first slot's transaction.
  std::vector<Reply> ProcessTransactions(const context::Context& ctx, const std::vector<Command>& commands) {
    const auto groups = GroupIndexes<int>(commands.size(), [&](std::size_t i, const auto& so_far) {
      const int slot = SlotOf(commands[i]);
      // With commands for slot 7, no key and slot 9, the groups are 7:{0, 1} and 9:{2}: the
      // keyless one joins the first group instead of needing a transaction of its own.
      return slot < 0 && !so_far.empty() ? so_far.front().first : slot;
    });
    std::vector<Reply> out(commands.size());
    for (const auto& [slot, indexes] : groups) {
      std::vector<Command> batch;
      for (std::size_t i : indexes) batch.push_back(commands[i]);
      std::vector<Reply> replies;
      for (int attempt = 0;; ++attempt) {
        std::uint64_t seen = generation_.load();
        replies = PoolFor(AddrOf(ctx, slot)).Exchange(ctx, Transaction(batch));
        // Looks at the replies to MULTI and the queued commands, leaving out the last, which is
        // EXEC's. Transaction adds both, so there are at least two. A command refused while
        // queuing makes EXEC abort with nothing run, so the whole batch can be sent again.
        bool moved = std::any_of(replies.begin(), replies.end() - 1, [](const Reply& r) { return IsRedirect(r); });
        if (!moved || attempt >= kMaxRedirects) break;
        for (const Reply& r : replies) {
          if (!StartsWith(r, "MOVED ")) continue;
          auto [moved_slot, target] = RedirectTarget(r);
          std::unique_lock lock(slots_mutex_);
          if (moved_slot >= 0 && moved_slot < kSlotCount && !target.empty()) {
            slots_[static_cast<std::size_t>(moved_slot)] = target;
          }
        }
        try {
          Reload(ctx, seen);
        } catch (const std::exception&) {
        }
      }
      std::vector<Reply> mapped = TransactionReplies(std::move(replies), batch.size());
      // Groups run one after another, but the results land at the commands' original positions.
      for (std::size_t k = 0; k < indexes.size(); ++k) out[indexes[k]] = std::move(mapped[k]);
    }
    return out;
  }

  std::int64_t SumPerSlot(const context::Context& ctx, const char* name, const std::vector<std::string>& keys) {
    std::vector<std::pair<int, Command>> per_slot;
    for (const std::string& key : keys) {
      // Keys a and c in one slot and b in another become DEL a c and DEL b. These are separate
      // commands, not one atomic step: if one slot fails, AsInteger throws, but keys already
      // deleted in the others stay deleted.
      int slot = KeySlot(key);
      auto it = std::find_if(per_slot.begin(), per_slot.end(), [&](const auto& p) { return p.first == slot; });
      if (it == per_slot.end()) {
        per_slot.push_back({slot, Command{name, key}});
      } else {
        it->second.push_back(key);
      }
    }
    if (per_slot.empty()) return AsInteger(Do(ctx, Command{name}));  // the server's own error
    std::vector<Command> commands;
    for (auto& [slot, command] : per_slot) commands.push_back(std::move(command));
    std::int64_t sum = 0;
    for (const Reply& reply : ProcessPipeline(ctx, commands)) sum += AsInteger(reply);
    return sum;
  }

  const std::vector<std::string> seeds_;
  const Options options_;

  std::mutex pools_mutex_;
  std::map<std::string, std::unique_ptr<Pool>> pools_;  // never removed while the client lives

  // Taken before the other two and never while slots_mutex_ is held. Keep that order, since
  // Install locks slots_mutex_ inside a reload and the reverse would deadlock.
  std::mutex reload_mutex_;
  std::shared_mutex slots_mutex_;
  std::vector<std::string> slots_;  // slot -> master address; empty: not covered
  std::vector<std::string> masters_;
  std::atomic<std::uint64_t> generation_{0};  // slot maps installed so far
  std::atomic<std::size_t> next_{0};
};

}  // namespace

std::unique_ptr<Client> NewClusterClient(std::vector<std::string> seeds, Options options) {
  return std::make_unique<RedisClusterClient>(std::move(seeds), std::move(options));
}

}  // namespace service::redisdb::detail
