/*
 * Runs a RabbitMQ broker together with a private epmd, the Erlang port mapper that its node
 * registers with. Initialize finds both programs and writes the fixed settings files, AssignPorts
 * picks three ports, and Arguments writes the port-dependent configuration, starts epmd and
 * returns the broker's command line. Probe then checks for a real AMQP answer, and StopOthers ends
 * epmd. Arguments therefore depends on the programs and ports chosen before it and has side
 * effects of its own.
 */
#include "tests/support/rabbitmq_server.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/net.h"

namespace tests::support {
namespace {

constexpr char kAccount[] = "rabbitmq";

Server::Traits RabbitmqTraits() {
  Server::Traits traits;
  // The broker's own script reads its settings from the environment only; a
  // clean one is handed over with env -i.
  traits.program = "env";
  traits.account = kAccount;  // the broker's files must not belong to root
  traits.sql = true;          // login and virtual host
  return traits;
}

// Without a value the child keeps our user, which is the case when we are not root or the account
// does not exist.
std::optional<Account> RunAs() {
  if (geteuid() != 0) return std::nullopt;
  return FindAccount(kAccount);
}

}  // namespace

RabbitmqServer::RabbitmqServer(ServerOptions options)
    : Server("rabbitmq", RabbitmqTraits(), [&] {
        // Raises short timeouts to 180 s and keeps longer ones: 30 s becomes 180 s, 300 s stays.
        // This happens in the initializer because the base class takes the options when it is
        // built.
        if (options.ready_timeout < std::chrono::seconds(180)) options.ready_timeout = std::chrono::seconds(180);
        return std::move(options);
      }()) {}

// Stops here because epmd_ is destroyed right after this body, and the base destructor can no
// longer reach overrides of this class.
RabbitmqServer::~RabbitmqServer() { Stop(); }

void RabbitmqServer::Initialize() {
  server_program_ = FindProgram("rabbitmq-server", {"/usr/lib/rabbitmq/bin", "/usr/lib/rabbitmq/sbin"});
  epmd_program_ = FindProgram("epmd", {"/usr/bin", "/usr/lib/erlang/bin"});
  if (server_program_.empty() || epmd_program_.empty()) {
    throw ServerUnavailable(info_.name + ": program rabbitmq-server or epmd not found (scripts/install-deps installs it)");
  }
  // An empty Erlang list: no plugins are enabled.
  WriteFile(dir_ / "enabled_plugins", "[].\n");
  WriteFile(dir_ / "rabbitmq-env.conf", "");
}

// One port each for AMQP clients, the node's distribution listener and epmd.
void RabbitmqServer::AssignPorts() {
  info_.port = PortOrFree(0);
  dist_port_ = PortOrFree(1);
  epmd_port_ = PortOrFree(2);
}

void RabbitmqServer::StartEpmd() {
  // Ends a mapper left from an earlier start, which would still hold the port; does nothing the
  // first time.
  epmd_.Stop(SIGTERM, std::chrono::seconds(5));
  epmd_ = Process::Spawn({{epmd_program_, "-port", std::to_string(epmd_port_), "-address", Host()},
                          dir_ / "epmd.log", dir_, RunAs(), SIGTERM});
  // The node must find it listening, or it would start a mapper of its own that outlives it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      // With nothing to send and a condition that is true at once, Exchange returns as soon as the
      // connection stands. A refused connection throws, which here means not yet.
      Exchange(Host(), epmd_port_, "", [](std::string_view) { return true; }, std::chrono::milliseconds(100));
      return;
    } catch (const std::exception& e) {
      if (epmd_.Exited() || std::chrono::steady_clock::now() >= deadline) {
        throw ServerUnavailable(info_.name + ": epmd did not listen on " + std::to_string(epmd_port_));
      }
    }
    // Serves as a 20 ms pause that ends early if epmd exits.
    epmd_.WaitExit(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> RabbitmqServer::Arguments() {
  WriteFile(dir_ / "rabbitmq.conf",
            "listeners.tcp.1 = " + Host() + ":" + std::to_string(Port()) +
                "\n"
                "default_user = " + User() + "\n"
                "default_pass = " + Password() + "\n"
                "default_vhost = " + Database() + "\n"
                "loopback_users = none\n"
                "log.console = true\n"
                "log.console.level = warning\n"
                "log.file = false\n");
  // Must happen before the arguments are returned, since the broker is told not to start an epmd
  // itself.
  StartEpmd();
  const std::string dir = dir_.string();
  const std::string epmd_port = std::to_string(epmd_port_);
  // env drops the inherited environment, applies the assignments that follow and then executes the
  // last entry, so the program must stay at the end.
  return {"-i",
          "PATH=/usr/bin:/bin",
          "LANG=C.UTF-8",
          "HOME=" + dir,  // the Erlang cookie
          "RABBITMQ_NODENAME=vesprin-" + std::to_string(Port()) + "@localhost",
          "RABBITMQ_CONF_ENV_FILE=" + dir + "/rabbitmq-env.conf",
          "RABBITMQ_CONFIG_FILE=" + dir + "/rabbitmq.conf",
          "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir + "/advanced.config",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir + "/enabled_plugins",
          "RABBITMQ_MNESIA_BASE=" + dir + "/mnesia",
          "RABBITMQ_LOG_BASE=" + dir + "/log",
          "RABBITMQ_DIST_PORT=" + std::to_string(dist_port_),
          "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}",
          "ERL_EPMD_PORT=" + epmd_port,
          "ERL_EPMD_ADDRESS=" + Host(),
          server_program_};
}

bool RabbitmqServer::Probe(std::string& error) {
  // The protocol header; a broker that has started its listeners answers with connection.start.
  static constexpr char kHeader[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
  // Eleven bytes suffice: type (1), channel (2), payload size (4), class (2) and method (2). The
  // explicit length keeps the header's zero bytes from ending it early. A failed connection leaves
  // this method as an exception.
  const std::string reply = Exchange(
      Host(), Port(), std::string_view(kHeader, sizeof kHeader), [](std::string_view r) { return r.size() >= 11; },
      std::chrono::seconds(2));
  // Method frame on channel 0, class 10 (connection), method 10 (start).
  if (reply.size() >= 11 && reply[0] == 1 && reply[1] == 0 && reply[2] == 0 && reply[7] == 0 && reply[8] == 10 &&
      reply[9] == 0 && reply[10] == 10) {
    return true;
  }
  error = "no connection.start (" + std::to_string(reply.size()) + " bytes)";
  return false;
}

bool RabbitmqServer::StopOthers() noexcept {
  if (!epmd_.Valid()) return true;
  // Read before Stop, after which an epmd that died by itself could not be told from one stopped
  // here. False reports such an early death; with no epmd held the answer is true.
  const bool died = epmd_.Exited();
  epmd_.Stop(SIGTERM, std::chrono::seconds(5));
  epmd_ = Process();
  return !died;
}

}  // namespace tests::support
