#include <stdexcept>

#include "service/logger/log_context.h"
#include "service/logger/logger.h"
#include "service/redisdb/client.h"
#include "service/redisdb/cluster.h"
#include "service/redisdb/pool.h"
#include "service/redisdb/slot.h"

namespace service::redisdb {

struct Ring::Impl {
  std::vector<std::string> names;
  std::vector<std::unique_ptr<Client>> shards;  // same order as names

  Client& ShardOf(std::string_view key) {
    int i = PickShard(names, key);
    if (i < 0) throw std::runtime_error("redis: all ring shards are down");
    return *shards[static_cast<std::size_t>(i)];
  }

  Client& ShardOf(const Command& command) {
    std::size_t key = detail::FirstKeyIndex(command);
    if (key == 0) {
      if (shards.empty()) throw std::runtime_error("redis: all ring shards are down");
      return *shards.front();
    }
    return ShardOf(command[key]);
  }

  Client& ShardOfKeys(const std::vector<std::string>& keys) {
    if (keys.empty()) {
      if (shards.empty()) throw std::runtime_error("redis: all ring shards are down");
      return *shards.front();
    }
    return ShardOf(keys.front());
  }
};

Ring::Ring(const Redis& config, std::int64_t db) : impl_(std::make_unique<Impl>()) {
  detail::Options options;  // the client's defaults
  options.password = config.Password;
  options.db = db;
  for (std::size_t i = 0; i < config.Addrs.size(); ++i) {
    impl_->names.push_back(std::to_string(i));
    impl_->shards.push_back(detail::NewNodeClient(config.Addrs[i], options));
  }
}

Ring::~Ring() {
  try {
    impl_->shards.clear();
  } catch (const std::exception& e) {
    logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("关闭redis ring错误");
  }
}

std::vector<std::string> Ring::Shards() const { return impl_->names; }

std::string Ring::ShardFor(std::string_view key) const {
  int i = PickShard(impl_->names, key);
  if (i < 0) throw std::runtime_error("redis: all ring shards are down");
  return impl_->names[static_cast<std::size_t>(i)];
}

Reply Ring::Do(const context::Context& ctx, const Command& command) { return impl_->ShardOf(command).Do(ctx, command); }

std::string Ring::Get(const context::Context& ctx, std::string_view key) { return impl_->ShardOf(key).Get(ctx, key); }

std::string Ring::Set(const context::Context& ctx, std::string_view key, std::string_view value, Duration expiration) {
  return impl_->ShardOf(key).Set(ctx, key, value, expiration);
}

std::int64_t Ring::Del(const context::Context& ctx, const std::vector<std::string>& keys) {
  std::int64_t sum = 0;
  for (const std::string& key : keys) sum += impl_->ShardOf(key).Del(ctx, {key});
  return sum;
}

Reply Ring::Eval(const context::Context& ctx, const std::string& script, const std::vector<std::string>& keys,
                 const std::vector<std::string>& args) {
  return impl_->ShardOfKeys(keys).Eval(ctx, script, keys, args);
}

Reply Ring::EvalSha(const context::Context& ctx, const std::string& sha1, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args) {
  return impl_->ShardOfKeys(keys).EvalSha(ctx, sha1, keys, args);
}

std::string Ring::ScriptLoad(const context::Context& ctx, const std::string& script) {
  if (impl_->shards.empty()) throw std::runtime_error("redis: all ring shards are down");
  std::string hash;
  for (auto& shard : impl_->shards) hash = shard->ScriptLoad(ctx, script);
  return hash;
}

std::vector<bool> Ring::ScriptExists(const context::Context& ctx, const std::vector<std::string>& hashes) {
  if (impl_->shards.empty()) throw std::runtime_error("redis: all ring shards are down");
  std::vector<bool> all(hashes.size(), true);
  for (auto& shard : impl_->shards) {
    std::vector<bool> known = shard->ScriptExists(ctx, hashes);
    for (std::size_t i = 0; i < all.size() && i < known.size(); ++i) all[i] = all[i] && known[i];
  }
  return all;
}

Reply Ring::Run(const context::Context& ctx, const Script& script, const std::vector<std::string>& keys,
                const std::vector<std::string>& args) {
  return impl_->ShardOfKeys(keys).Run(ctx, script, keys, args);
}

std::unique_ptr<Ring> NewRing(bool enable, std::int64_t db, const Redis& config) {
  if (!enable) return nullptr;
  return std::make_unique<Ring>(config, db);
}

}  // namespace service::redisdb
