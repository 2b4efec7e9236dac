/*
 * Hands a test process its servers, taken from the environment when it names them and started on
 * first use otherwise. Each accessor holds a function-local static SharedServer, whose first Get
 * asks InfoFromEnv and, if that finds no address, builds a server by name with MakeServer and
 * starts it. The outcome, info or error text, is kept and answers the later calls. EnvOf and
 * InfoFromEnv are two directions of one mapping, so a suffix added to one belongs in the other
 * too.
 */
#include "tests/support/servers.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tests/support/etcd_server.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_cluster_server.h"
#include "tests/support/redis_server.h"

namespace tests::support {
namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Starts (or finds) one server for the life of the process; a failure is
// remembered so later tests skip at once instead of trying again.
class SharedServer {
 public:
  explicit SharedServer(std::string_view name) : name_(name) {}

  // The lock is held through the start, so threads that arrive meanwhile wait for its outcome. The
  // returned reference outlives the lock because info_ is not changed once the first try is over.
  const ServerInfo& Get() {
    std::lock_guard lock(mutex_);
    if (!tried_) {
      // Set before the attempt, so that a throw below still counts as the one try.
      tried_ = true;
      try {
        info_ = InfoFromEnv(name_);
        if (!info_) {
          server_ = MakeServer(name_);
          server_->Start();
          info_ = server_->Info();
        }
      } catch (const std::exception& e) {
        info_.reset();
        error_ = e.what();
      }
    }
    if (!info_) throw ServerUnavailable(error_);
    return *info_;
  }

 private:
  std::string name_;
  std::mutex mutex_;
  bool tried_ = false;
  std::unique_ptr<Server> server_;
  std::optional<ServerInfo> info_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Server> MakeServer(std::string_view name, ServerOptions options) {
  if (name == "redis") return std::make_unique<RedisServer>(std::move(options));
  if (name == "mosquitto") return std::make_unique<MosquittoServer>(std::move(options));
  if (name == "etcd") return std::make_unique<EtcdServer>(std::move(options));
  if (name == "postgres") return std::make_unique<PostgresServer>(std::move(options));
  if (name == "mariadb") return std::make_unique<MariadbServer>(std::move(options));
  if (name == "redis_cluster") return std::make_unique<RedisClusterServer>(std::move(options));
  if (name == "rabbitmq") return std::make_unique<RabbitmqServer>(std::move(options));
  throw std::invalid_argument("unknown server: " + std::string(name));
}

std::string EnvName(std::string_view name) {
  std::string env = "VESPRIN_TEST_";
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  // Underscores pass unchanged: redis_cluster gives VESPRIN_TEST_REDIS_CLUSTER.
  for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

std::vector<std::pair<std::string, std::string>> EnvOf(const ServerInfo& info) {
  std::string base = EnvName(info.name);
  std::vector<std::pair<std::string, std::string>> env{{base, info.Address()}};
  // Empty fields are left out; InfoFromEnv reads an unset variable back as an empty string, so
  // nothing is lost.
  auto add = [&](const char* suffix, const std::string& value) {
    if (!value.empty()) env.emplace_back(base + suffix, value);
  };
  add("_USER", info.user);
  add("_PASSWORD", info.password);
  add("_DATABASE", info.database);
  add("_SOCKET_DIR", info.socket_dir);
  add("_SOCKET", info.socket);
  return env;
}

std::optional<ServerInfo> InfoFromEnv(std::string_view name) {
  std::string base = EnvName(name);
  // Checked before the address, so a recorded failure wins over one, and SharedServer then starts
  // no server of its own.
  if (auto error = GetEnv(base + "_ERROR")) throw ServerUnavailable(*error);
  auto address = GetEnv(base);
  if (!address || address->empty()) return std::nullopt;
  ServerInfo info;
  info.name = std::string(name);
  size_t colon = address->rfind(':');
  try {
    if (colon == std::string::npos) throw std::invalid_argument("no port");
    size_t used = 0;
    info.port = std::stoi(address->substr(colon + 1), &used);
    if (used != address->size() - colon - 1 || info.port <= 0 || info.port > 65535) {
      throw std::invalid_argument("bad port");
    }
  } catch (const std::exception&) {
    // stoi's own exceptions, for text without a number or beyond int, end here too, so a malformed
    // address has one exception type.
    throw ServerUnavailable(base + " is not host:port: " + *address);
  }
  info.host = address->substr(0, colon);
  info.user = GetEnv(base + "_USER").value_or("");
  info.password = GetEnv(base + "_PASSWORD").value_or("");
  info.database = GetEnv(base + "_DATABASE").value_or("");
  info.socket_dir = GetEnv(base + "_SOCKET_DIR").value_or("");
  info.socket = GetEnv(base + "_SOCKET").value_or("");
  return info;
}

const ServerInfo& Redis() {
  static SharedServer server("redis");
  return server.Get();
}

const ServerInfo& Mosquitto() {
  static SharedServer server("mosquitto");
  return server.Get();
}

const ServerInfo& Etcd() {
  static SharedServer server("etcd");
  return server.Get();
}

const ServerInfo& Postgres() {
  static SharedServer server("postgres");
  return server.Get();
}

const ServerInfo& Mariadb() {
  static SharedServer server("mariadb");
  return server.Get();
}

const ServerInfo& RedisCluster() {
  static SharedServer server("redis_cluster");
  return server.Get();
}

const ServerInfo& Rabbitmq() {
  static SharedServer server("rabbitmq");
  return server.Get();
}

}  // namespace tests::support
