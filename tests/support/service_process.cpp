/*
 * Runs the service binary as a child process and decides when it is ready for a test. The
 * constructor settles servers, port and folder and writes the configuration; Spawn starts the
 * child, and WaitReady polls etcd for a record with the chosen port, then probes that port over
 * HTTP. started_ and exit_code_ carry the life cycle: an object spawns once, and the first exit
 * code learned, whether by WaitReady, WaitExit or Stop, is the one later calls return. The free
 * functions at the end extract numbers from logs and /proc and compute MQTT packet sizes.
 */
#include "tests/support/service_process.h"

#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/context/context.h"
#include "service/etcd/client.h"
#include "service/etcd/config.h"
#include "tests/support/net.h"
#include "tests/support/servers.h"

namespace tests::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the accessor as a function pointer so that it runs only without a given server; calling it
// up front could start a shared server the test does not need.
const ServerInfo& Or(const ServerInfo* given, const ServerInfo& (*accessor)()) {
  return given != nullptr ? *given : accessor();
}

// Follows the shell's convention: a process ended by SIGKILL (9) gives 137, by SIGTERM (15) 143.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

nlohmann::json ConfigOf(const ServiceProcessOptions& o, int http_port, const ServerInfo& redis,
                        const ServerInfo& mosquitto, const ServerInfo& etcd, const ServerInfo& pg) {
  // Keys under the server's own name keep services with different names from reading each other's
  // documents: ws-e2e gets /vesprin-test/ws-e2e/config.json.
  const std::string documents = "/vesprin-test/" + o.ServerName + "/";
  nlohmann::json app = {
      {"ServerName", o.ServerName},
      {"RunMode", "debug"},
      {"EtcdConfig", o.EtcdConfig.empty() ? documents + "config.json" : o.EtcdConfig},
      {"Log", {{"Level", o.LogLevel}, {"Format", "text"}, {"Output", "stdout"}}},
      {"Redis", {{"Addrs", {redis.Address()}}, {"Password", ""}}},
      {"JWTAuth", {{"Enable", true}, {"SigningMethod", "HS512"}, {"SigningKey", o.SigningKey}}},
      {"Etcd", {{"Endpoints", {"http://" + etcd.Address()}}, {"DialTimeout", 5}}},
      // The platform client logs in as a project's app; a fake core's
      // GetToken answers any key pair.
      {"API",
       {{"etcdConfig", o.ApiEtcdConfig.empty() ? documents + "api.json" : o.ApiEtcdConfig},
        {"type", "project"},
        {"projectId", "service-process"},
        {"ak", "service-process-ak"},
        {"sk", "service-process-sk"}}},
      {"Gorm",
       {{"DBType", "postgres"},
        {"EnableAutoMigrate", true},
        {"Postgres",
         {{"Host", pg.host},
          {"Port", pg.port},
          {"User", pg.user},
          {"Password", pg.password},
          {"DBName", pg.database},
          {"SSLMode", "disable"}}}}},
      {"MQ",
       {{"MQType", "MQTT"},
        {"MQTT",
         {{"Host", mosquitto.host},
          {"Port", mosquitto.port},
          {"KeepAlive", 60},
          {"ConnectTimeout", 20},
          {"ProtocolVersion", 4},
          {"ClientIdPrefix", o.ServerName},
          {"ServerName", o.ServerName},
          {"EnableSubShare", o.ShareSubscriptions}}}}},
      {"Server", {{"HTTP", {{"Host", "127.0.0.1"}, {"Port", http_port}, {"ShutdownTimeout", 10}}}}},
  };
  nlohmann::json config = {{"App", std::move(app)}};
  // Applied last, so the patch can override any generated value. Set the port through HttpPort
  // rather than here: WaitReady and Address use http_port_, which a patch does not change.
  if (!o.ConfigPatch.empty()) {
    nlohmann::json patch;
    try {
      patch = nlohmann::json::parse(o.ConfigPatch);
    } catch (const nlohmann::json::exception& e) {
      throw std::invalid_argument(std::string("ServiceProcess: ConfigPatch is no JSON: ") + e.what());
    }
    config.merge_patch(patch);
  }
  return config;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceProcessOptions options) : options_(std::move(options)) {
  if (options_.ServerName.empty()) throw std::invalid_argument("ServiceProcess: ServerName is required");
  // Resolved before the folder is made, so an unavailable server leaves nothing on disk.
  const ServerInfo& redis = Or(options_.Redis, &tests::support::Redis);
  const ServerInfo& mosquitto = Or(options_.Mosquitto, &tests::support::Mosquitto);
  const ServerInfo& etcd = Or(options_.Etcd, &tests::support::Etcd);
  const ServerInfo& pg = Or(options_.Postgres, &tests::support::Postgres);
  etcd_endpoint_ = "http://" + etcd.Address();
  http_port_ = options_.HttpPort != 0 ? options_.HttpPort : FreePort();
  if (options_.Binary.empty()) options_.Binary = VESPRIN_SERVICE_BINARY;

  if (options_.Dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "vesprin-service.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string; afterwards
    // it holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "ServiceProcess: mkdtemp");
    }
    dir_ = pattern;
    own_dir_ = true;
  } else {
    dir_ = options_.Dir;
    fs::create_directories(dir_);
  }
  config_ = ConfigOf(options_, http_port_, redis, mosquitto, etcd, pg).dump(2) + "\n";
  std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
  out << config_;
  // Flushing puts the text on disk before a child can read it, and the stream's state also reveals
  // an earlier failure to open or write.
  if (!out.flush()) throw std::runtime_error("ServiceProcess: cannot write " + ConfigPath().string());
}

ServiceProcess::~ServiceProcess() {
  // SIGTERM first, so the instance leaves the registry rather than lingering
  // there until its lease lapses.
  if (started_ && !exit_code_) {
    // An exception that left the destructor would terminate the whole test process.
    try {
      Stop(SIGTERM, 10s);
    } catch (...) {
    }
  }
  if (own_dir_) {
    // The error_code overload reports a failed removal without throwing; the result is ignored on
    // purpose, as cleanup is best effort.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void ServiceProcess::Start() {
  Spawn();
  WaitReady();
}

void ServiceProcess::Spawn() {
  // started_ is never reset, so even a stopped object cannot spawn again; a restart takes a new
  // ServiceProcess.
  if (started_) throw std::logic_error("ServiceProcess: started twice");
  SpawnOptions spawn;
  // env(1) execs the binary, so the child's pid is the service's.
  spawn.argv = {FindProgram("env")};
  if (spawn.argv[0].empty()) throw std::runtime_error("ServiceProcess: env(1) not found");
  // env(1) reads NAME=VALUE arguments up to the first one without an equals sign, so these must
  // precede the binary: env App.RunMode=release, the binary, -c, the config path, then Args.
  spawn.argv.insert(spawn.argv.end(), options_.Env.begin(), options_.Env.end());
  spawn.argv.push_back(options_.Binary.string());
  spawn.argv.push_back("-c");
  spawn.argv.push_back(ConfigPath().string());
  spawn.argv.insert(spawn.argv.end(), options_.Args.begin(), options_.Args.end());
  spawn.log = LogPath();
  spawn.cwd = dir_;
  child_ = Process::Spawn(spawn);
  // Set only after the spawn succeeded, so the destructor does not try to stop a child that never
  // existed.
  started_ = true;
}

// Any status line will do, even a 404: the question is whether something answers HTTP, not what.
// Reading ends at the first line break, and an exception counts as not serving yet.
bool ServiceProcess::Serving() const {
  try {
    const std::string reply = Exchange(
        "127.0.0.1", http_port_, "GET / HTTP/1.0\r\n\r\n",
        [](std::string_view got) { return got.find("\r\n") != std::string_view::npos; }, 200ms);
    return reply.rfind("HTTP/", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void ServiceProcess::WaitReady() {
  if (!started_) throw std::logic_error("ServiceProcess: WaitReady before Spawn");
  service::etcd::Config config;
  config.Endpoints = {etcd_endpoint_};
  config.DialTimeout = 5;
  std::unique_ptr<service::etcd::Client> etcd;
  try {
    etcd = service::etcd::New(config);
  } catch (const std::exception& e) {
    throw std::runtime_error(Describe(std::string("cannot reach etcd at ") + etcd_endpoint_ + ": " + e.what()));
  }
  const std::string prefix = "/microservices/" + options_.ServerName + "/";
  // The leading colon keeps port 8080 from matching an endpoint that ends in :18080.
  const std::string endpoint_end = ":" + std::to_string(http_port_);
  const auto deadline = std::chrono::steady_clock::now() + options_.ReadyTimeout;
  std::string last_error;
  for (;;) {
    // Looked at first in each round, so a crash at startup is reported at once with its exit code
    // instead of after the full timeout.
    if (child_.Exited()) {
      exit_code_ = ExitCodeOf(child_.Reap());
      throw std::runtime_error(Describe("ended before it was ready, exit code " + std::to_string(*exit_code_)));
    }
    try {
      auto [ctx, cancel] = service::context::Background().WithTimeout(2s);
      const auto got = etcd->GetPrefix(ctx, prefix);
      cancel();
      for (const auto& kv : got.Kvs) {
        // With exceptions turned off, a malformed value parses to a discarded one, which is no
        // object, so the check below skips it and the other records still count.
        const auto record = nlohmann::json::parse(kv.Value, nullptr, false);
        if (!record.is_object() || !record.contains("endpoints") || !record["endpoints"].is_array()) continue;
        for (const auto& url : record["endpoints"]) {
          const std::string text = url.is_string() ? url.get<std::string>() : "";
          if (text.rfind("http://", 0) == 0 && text.size() > endpoint_end.size() &&
              text.compare(text.size() - endpoint_end.size(), endpoint_end.size(), endpoint_end) == 0) {
            instance_id_ = record.value("id", "");
            // Registered once its port is bound; it takes the queue's
            // messages, then serves: an HTTP reply says both are done.
            if (Serving()) return;
          }
        }
      }
    } catch (const std::exception& e) {
      // A failed lookup is not final: it is remembered for the timeout message and the loop tries
      // again.
      last_error = e.what();
    }
    // Tested after the attempt, so even a zero ReadyTimeout gets one lookup.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string what = "not registered under " + prefix + " with port " + std::to_string(http_port_) +
                         " within " + std::to_string(options_.ReadyTimeout.count()) + " ms";
      if (!last_error.empty()) what += " (etcd: " + last_error + ")";
      throw std::runtime_error(Describe(what));
    }
    std::this_thread::sleep_for(50ms);
  }
}

int ServiceProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (!started_) throw std::logic_error("ServiceProcess: Stop before Spawn");
  // If WaitReady or WaitExit already saw the end, no signal is sent and that code is returned.
  if (!exit_code_) {
    const auto status = child_.Stop(signal, grace);
    // -1 stands for a stop that yielded no status, which ExitCodeOf itself cannot produce.
    exit_code_ = status ? ExitCodeOf(*status) : -1;
  }
  return *exit_code_;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  // An empty result also covers a process that was never spawned, where Stop would throw.
  if (!started_ || !child_.WaitExit(timeout)) return std::nullopt;
  exit_code_ = ExitCodeOf(child_.Reap());
  return exit_code_;
}

bool ServiceProcess::Running() const { return started_ && !exit_code_ && !child_.Exited(); }

pid_t ServiceProcess::Pid() const { return child_.Pid(); }

std::string ServiceProcess::Address() const { return "127.0.0.1:" + std::to_string(http_port_); }

std::string ServiceProcess::Log() const { return ReadFile(LogPath()); }

std::array<long, 5> StopCounts(const std::string& log, const std::string& head) {
  std::array<long, 5> counts{};
  const std::size_t at = log.find(head + ": ");
  if (at == std::string::npos) return counts;
  // For a last line without a newline, find gives npos and substr cuts the huge length to the end
  // of the text.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  std::size_t i = 0;
  // The scan starts at the head itself, so the head must hold no digits. A line reading 3 calls, 0
  // records after it gives 3, 0, -1, -1, -1: once the line is used up, i stays at its end.
  for (long& n : counts) {
    while (i < line.size() && !std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) {
      n = -1;
      continue;
    }
    std::size_t digits = 0;
    n = std::stol(line.substr(i), &digits);
    i += digits;
  }
  return counts;
}

long long BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  // The file is pairs of a name and a number, read until the name fits. If it cannot be opened,
  // the first read fails and the result is -1.
  for (std::string key; io >> key;) {
    long long n = 0;
    io >> n;
    if (key == "rchar:") return n;
  }
  return -1;
}

std::size_t PublishPacketBytes(std::size_t topic, std::size_t payload) {
  // The 2 is the topic's length field; QoS 0 carries no packet identifier. With topic 10 and
  // payload 200, remaining is 212, which needs two 7-bit groups, so the packet is 1 + 212 + 2 =
  // 215 bytes.
  std::size_t remaining = 2 + topic + payload;
  std::size_t bytes = 1 + remaining;
  do {
    ++bytes;
    remaining >>= 7;
  } while (remaining > 0);
  return bytes;
}

std::string ServiceProcess::LogTail(std::size_t lines) const {
  const std::string log = Log();
  std::size_t end = log.size();
  // The final newline ends the last line rather than starting another, so it must not count. For
  // two lines of a, b, c, each ended by a newline, the walk back stops after a's newline and
  // returns b and c.
  if (end > 0 && log[end - 1] == '\n') --end;
  std::size_t start = end;
  for (std::size_t n = 0; start > 0; --start) {
    if (log[start - 1] == '\n' && ++n == lines) break;
  }
  return log.substr(start);
}

// Reads the log at the moment of the call, so build the message after the failure has happened.
std::string ServiceProcess::Describe(const std::string& what) const {
  return "service " + options_.ServerName + " (" + options_.Binary.string() + ", port " +
         std::to_string(http_port_) + ") " + what + "; the end of " + LogPath().string() + ":\n" + LogTail();
}

}  // namespace tests::support
