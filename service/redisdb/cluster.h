// The cluster form of the Redis client. Internal: NewRedisDB builds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/redisdb/client.h"
#include "service/redisdb/pool.h"

namespace service::redisdb::detail {

// A client over the cluster that `seeds` belong to; learns the slot map on
// first use.
std::unique_ptr<Client> NewClusterClient(std::vector<std::string> seeds, Options options);

// A client of one server.
std::unique_ptr<Client> NewNodeClient(std::string addr, Options options);

}  // namespace service::redisdb::detail
