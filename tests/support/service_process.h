// The service binary (build/bin/vesprin) as a child process of a test, over
// the test's own servers.
//
//   tests::support::ServiceProcessOptions o;
//   o.ServerName = "ws-e2e";              // registry name and share group
//   o.Etcd = &tests::platform::OwnEtcd(); // e.g. where the fake core is registered
//   tests::support::ServiceProcess service(o);
//   service.Start();                      // ready: serving HTTP and registered
//   ... ws://127.0.0.1:<service.HttpPort()>/... ...
//   EXPECT_EQ(service.Stop(), 0);         // SIGTERM; the exit code
//
// The configuration is a JSON file written into the process's folder from
// the options: Redis, the MQTT broker (shared subscriptions in the group
// ServerName), etcd, PostgreSQL, the HTTP port (a free one unless given) and
// the log level; the platform client logs in as the app of the project
// "service-process" (API type "project", a test key pair), which a fake
// core's GetToken answers. ConfigPatch and Env change or add anything else. Standard
// output and standard error go to one log file in the folder.
//
// Start returns once the instance is registered in etcd with its HTTP port
// and that port answers: the process binds, registers, subscribes to the
// broker and then serves, so it then takes messages and connections.
// A start that fails or times out throws std::runtime_error with the reason
// and the tail of the log.
//
// Linking the library makes the target depend on the binary, so a test never
// runs a stale one. Not thread-safe: one owner.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server.h"

namespace tests::support {

struct ServiceProcessOptions {
  // App.ServerName, the name it registers under, and the broker's share
  // group (MQ.MQTT.ServerName). Required. Avoid the platform's service names
  // ("core", ...) where fakes of them are registered in the same etcd.
  std::string ServerName;
  // Shared subscriptions: the processes of one ServerName split the queue's
  // messages. Off: each process gets every message.
  bool ShareSubscriptions = true;
  // The servers; nullptr: the test process's shared ones (Redis(), ...).
  const ServerInfo* Redis = nullptr;
  const ServerInfo* Mosquitto = nullptr;
  const ServerInfo* Etcd = nullptr;
  const ServerInfo* Postgres = nullptr;
  // The HTTP port on 127.0.0.1; 0: a free one, chosen before the start.
  int HttpPort = 0;
  // App.Log.Level: 2 error, 3 warn, 4 info, 5 debug.
  int LogLevel = 4;
  // App.JWTAuth.SigningKey (HS512): what a test signs its users' tokens with.
  std::string SigningKey = "service-process-test-signing-key";
  // App.EtcdConfig and App.API.etcdConfig, the shared configuration
  // documents in etcd; empty: keys of this ServerName that nobody writes.
  std::string EtcdConfig;
  std::string ApiEtcdConfig;
  // A JSON merge patch (RFC 7386) applied to the generated configuration,
  // e.g. R"({"App":{"MQ":{"MQTT":{"Order":true}}}})"; null members remove.
  std::string ConfigPatch;
  // NAME=VALUE entries added to the environment (the loader's overrides,
  // e.g. "App.RunMode=release"; names may hold dots).
  std::vector<std::string> Env;
  // Extra command-line arguments after "-c <config>".
  std::vector<std::string> Args;
  // The process's folder (configuration, log); empty: a new temporary
  // folder, removed with the object.
  std::filesystem::path Dir;
  // The binary; empty: the build's vesprin.
  std::filesystem::path Binary;
  // Bound of Start's wait for readiness.
  std::chrono::milliseconds ReadyTimeout = std::chrono::seconds(30);
};

class ServiceProcess {
 public:
  // Resolves the servers and the port and writes the configuration; starts
  // nothing. Throws ServerUnavailable when a server is missing (the test
  // skips on it like VESPRIN_REQUIRE_SERVER does), std::invalid_argument on a
  // bad option.
  explicit ServiceProcess(ServiceProcessOptions options);
  // Stop() with SIGKILL if it still runs, then removes a temporary folder.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Spawn() then WaitReady().
  void Start();
  // Starts the binary without waiting (for a start expected to fail).
  void Spawn();
  // Waits until the instance is registered with its HTTP port and serves; throws
  // std::runtime_error (the reason and the log's tail) when the process ends
  // first or ReadyTimeout passes.
  void WaitReady();

  // Sends `signal`, waits up to `grace`, then kills the process group.
  // Returns the exit code; 128 + signal for a process ended by a signal.
  // A second call returns the first one's result; throws std::logic_error
  // when never started.
  int Stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(20));
  // Waits up to `timeout` for the process to end by itself; its exit code
  // as Stop gives it, std::nullopt when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  bool Running() const;
  pid_t Pid() const;
  int HttpPort() const { return http_port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  const std::string& ServerName() const { return options_.ServerName; }
  // The id it registered under (after WaitReady).
  const std::string& InstanceID() const { return instance_id_; }

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigPath() const { return dir_ / "config.json"; }
  std::filesystem::path LogPath() const { return dir_ / "service.log"; }
  // The whole log so far, or its last `lines` lines.
  std::string Log() const;
  std::string LogTail(std::size_t lines = 60) const;

  // The configuration file's text.
  const std::string& ConfigText() const { return config_; }

 private:
  std::string Describe(const std::string& what) const;
  // Whether the HTTP port answers a request (it may listen before it serves).
  bool Serving() const;

  ServiceProcessOptions options_;
  std::filesystem::path dir_;
  bool own_dir_ = false;
  int http_port_ = 0;
  std::string etcd_endpoint_;
  std::string config_;
  Process child_;
  bool started_ = false;
  std::optional<int> exit_code_;
  std::string instance_id_;
};

// The five counts of the stop's line of a service log that begins with
// `head` ("服务停止时未能写入", ...): calls, API permission records, online
// changes, refresh values, messages the queue adapter never handed on;
// zeros when there is none (the line counts nothing), -1 for a count the
// line lacks.
std::array<long, 5> StopCounts(const std::string& log, const std::string& head);

// The bytes a process has read so far (/proc/<pid>/io's rchar, every
// thread; libmosquitto reads with read(2)), -1 when unknown.
long long BytesRead(pid_t pid);
// What an MQTT PUBLISH of QoS 0 takes on the wire: the fixed header (its
// remaining length in 7-bit groups), the topic with its length, the payload.
std::size_t PublishPacketBytes(std::size_t topic, std::size_t payload);

}  // namespace tests::support
