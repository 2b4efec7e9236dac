// The servers a test process shares. Each accessor returns the server that
// scripts/test started for the whole run (found through VESPRIN_TEST_<NAME>)
// or else starts one on first use and keeps it until the process exits.
// They throw ServerUnavailable with the reason; tests use
// VESPRIN_REQUIRE_SERVER (require.h) to skip or fail on it.
//
// Environment, per server NAME (REDIS, MOSQUITTO, ETCD, POSTGRES, MARIADB, REDIS_CLUSTER, RABBITMQ):
//   VESPRIN_TEST_<NAME>=127.0.0.1:port
//   VESPRIN_TEST_<NAME>_USER, _PASSWORD, _DATABASE, _SOCKET_DIR, _SOCKET  (SQL servers; RabbitMQ:
//   user, password and the virtual host as _DATABASE)
//   VESPRIN_TEST_<NAME>_ERROR=reason   the run's server could not start
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/server.h"

namespace tests::support {

inline constexpr std::array<std::string_view, 7> kServerNames{"redis",    "mosquitto", "etcd",         "postgres",
                                                              "mariadb",  "redis_cluster", "rabbitmq"};

// A server of the kind `name` (one of kServerNames); throws std::invalid_argument.
std::unique_ptr<Server> MakeServer(std::string_view name, ServerOptions options = {});

// "VESPRIN_TEST_REDIS" for "redis".
std::string EnvName(std::string_view name);

// The variables that describe `info` (VESPRIN_TEST_<NAME>...).
std::vector<std::pair<std::string, std::string>> EnvOf(const ServerInfo& info);

// The server the environment names; std::nullopt when it names none. Throws
// ServerUnavailable when it carries the _ERROR of a server that did not start.
std::optional<ServerInfo> InfoFromEnv(std::string_view name);

const ServerInfo& Redis();
const ServerInfo& Mosquitto();
const ServerInfo& Etcd();
const ServerInfo& Postgres();
const ServerInfo& Mariadb();
// A three-master Redis cluster; the info names one node, a seed.
const ServerInfo& RedisCluster();
const ServerInfo& Rabbitmq();

}  // namespace tests::support
