// The Redis settings: the `Redis` section of the service configuration.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"

namespace service::redisdb {

struct Redis {
  std::string Type;                // "CLUSTER" in any case: a cluster over Addrs
  std::vector<std::string> Addrs;  // "host:port"
  std::string Password;
  std::int64_t PoolSize = 0;  // 0 leaves the client's default

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Redis, Type, "Type"), JSON_FIELD(Redis, Addrs, "Addrs"),
                           JSON_FIELD(Redis, Password, "Password"), JSON_FIELD(Redis, PoolSize, "PoolSize"));
  }
};

}  // namespace service::redisdb
