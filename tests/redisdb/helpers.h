// Shared by the Redis client's integration tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/redisdb/client.h"
#include "service/redisdb/slot.h"
#include "tests/support/servers.h"

namespace redisdb_test {

namespace redisdb = service::redisdb;
namespace support = tests::support;

// Unique per test and process: the servers are shared by the whole run.
inline std::string Unique(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return "redisdb-test:" + prefix + ":" + std::to_string(getpid()) + ":" + std::to_string(++counter);
}

inline redisdb::Redis Section(const std::string& type, std::vector<std::string> addrs, std::int64_t pool = 0) {
  redisdb::Redis r;
  r.Type = type;
  r.Addrs = std::move(addrs);
  r.PoolSize = pool;
  return r;
}

// Keys whose slots lie in the first, middle and last third of the slot
// space: on a three-master cluster made by redis-cli, one on each master.
inline std::vector<std::string> KeysOnEveryThird(const std::string& prefix) {
  std::vector<std::string> keys(3);
  for (int i = 0; keys[0].empty() || keys[1].empty() || keys[2].empty(); ++i) {
    std::string key = prefix + ":" + std::to_string(i);
    auto& slot = keys[static_cast<size_t>(redisdb::KeySlot(key) * 3 / redisdb::kSlotCount)];
    if (slot.empty()) slot = key;
  }
  return keys;
}

}  // namespace redisdb_test
