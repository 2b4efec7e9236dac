/*
 * Runs three redis-server processes as one cluster. Node 0 is the base class's own process,
 * started with Arguments() and checked by Probe(); once it answers, Configure() spawns nodes 1 and
 * 2, forms the cluster with redis-cli unless the nodes already know each other, and waits until
 * every node sees it whole. The port arrays are filled by AssignPorts() and must be set before
 * arguments or addresses are built. On a stop the base ends node 0 first and then calls
 * StopOthers() for the rest.
 */
#include "tests/support/redis_cluster_server.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/net.h"

namespace tests::support {

namespace {

Server::Traits ClusterTraits() {
  Server::Traits traits;
  traits.program = "redis-server";
  return traits;
}

// One RESP command on a fresh connection; the reply as it came.
std::string Ask(const std::string& host, int port, std::string_view command) {
  return Exchange(
      host, port, command,
      [](std::string_view r) {
        // A simple reply is complete at its first CRLF, a bulk reply only after its body: for
        // "$5\r\nhello\r\n" end is 2 and size 5, so 2 + 2 + 5 + 2 = 11 bytes are needed. A null
        // reply, "$-1\r\n", has no body.
        size_t end = r.find("\r\n");
        if (end == std::string_view::npos) return false;
        if (r[0] != '$') return true;
        long size = std::strtol(std::string(r.substr(1, end - 1)).c_str(), nullptr, 10);
        return size < 0 || r.size() >= end + 2 + static_cast<size_t>(size) + 2;
      },
      std::chrono::seconds(2));
}

bool Pings(const std::string& host, int port, std::string& error) {
  std::string reply = Ask(host, port, "PING\r\n");
  if (reply.starts_with("+PONG")) return true;
  error = "PING answered " + (reply.empty() ? std::string("nothing") : reply);
  return false;
}

}  // namespace

RedisClusterServer::RedisClusterServer(ServerOptions options)
    : Server("redis_cluster", ClusterTraits(), std::move(options)) {}

// Stop() must run here: in the base destructor others_ is already gone and the call to
// StopOthers() would reach the base's version.
RedisClusterServer::~RedisClusterServer() { Stop(); }

std::vector<std::string> RedisClusterServer::Addresses() const {
  std::vector<std::string> out;
  for (int port : ports_) out.push_back(Host() + ":" + std::to_string(port));
  return out;
}

void RedisClusterServer::AssignPorts() {
  // Three client ports, then the three cluster bus ports; all distinct.
  std::vector<int> taken;
  // A fixed port P gives P to P + 2 for clients and P + 3 to P + 5 for the bus. Only freely picked
  // ports can repeat, so only those are picked again.
  for (int i = 0; i < 2 * kNodes; ++i) {
    int port = PortOrFree(i);
    while (options_.port == 0 && std::find(taken.begin(), taken.end(), port) != taken.end()) port = FreePort();
    taken.push_back(port);
  }
  for (int i = 0; i < kNodes; ++i) {
    ports_[static_cast<size_t>(i)] = taken[static_cast<size_t>(i)];
    bus_ports_[static_cast<size_t>(i)] = taken[static_cast<size_t>(kNodes + i)];
  }
  info_.port = ports_[0];
}

// The bus ports are included so that the base's check for taken ports covers all six.
std::vector<int> RedisClusterServer::Ports() const {
  std::vector<int> out(ports_.begin(), ports_.end());
  out.insert(out.end(), bus_ports_.begin(), bus_ports_.end());
  return out;
}

std::vector<std::string> RedisClusterServer::NodeArguments(int node) {
  // nodes.conf is a relative name, so each node needs a folder of its own or the nodes would share
  // one cluster identity.
  std::filesystem::path dir = dir_ / ("node" + std::to_string(node));
  std::filesystem::create_directories(dir);
  return {"--port", std::to_string(ports_[static_cast<size_t>(node)]),
          "--bind", Host(),
          "--dir", dir.string(),
          "--daemonize", "no",
          "--save", "",
          "--appendonly", "no",
          "--cluster-enabled", "yes",
          "--cluster-config-file", "nodes.conf",
          "--cluster-port", std::to_string(bus_ports_[static_cast<size_t>(node)]),
          "--cluster-node-timeout", "5000"};
}

std::vector<std::string> RedisClusterServer::Arguments() { return NodeArguments(0); }

bool RedisClusterServer::Probe(std::string& error) { return Pings(Host(), Port(), error); }

void RedisClusterServer::WaitFor(const std::string& what, const std::function<bool(std::string&)>& check) {
  auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  auto pause = std::chrono::milliseconds(5);
  std::string error;
  for (;;) {
    try {
      if (check(error)) return;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Tested after the check, so the check runs at least once even with a time-out of zero.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ServerUnavailable(info_.name + ": " + what + " not reached after " +
                              std::to_string(options_.ready_timeout.count()) + " s (last: " + error +
                              "); end of " + LogPath().string() + ":\n" + LogTail());
    }
    // The nodes' gossip has no event to wait on: poll, pausing on node 1's
    // exit (which ends the pause early).
    others_[1].WaitExit(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Runs after each successful launch, Restart() included, because Halt() has stopped nodes 1 and 2
// as well.
void RedisClusterServer::Configure() {
  std::string program = FindProgram("redis-server");
  for (int node = 1; node < kNodes; ++node) {
    std::vector<std::string> argv{program};
    for (auto& arg : NodeArguments(node)) argv.push_back(std::move(arg));
    others_[static_cast<size_t>(node)] =
        Process::Spawn({argv, dir_ / ("node" + std::to_string(node) + ".log"), dir_, std::nullopt, SIGTERM});
  }
  // redis-cli connects to every node it is given, so all must answer before the cluster is
  // created.
  for (int node = 1; node < kNodes; ++node) {
    WaitFor("node " + std::to_string(node) + " answering", [&](std::string& error) {
      if (others_[static_cast<size_t>(node)].Exited()) {
        throw ServerUnavailable(info_.name + ": node " + std::to_string(node) + " exited during start-up");
      }
      return Pings(Host(), ports_[static_cast<size_t>(node)], error);
    });
  }
  // A kept folder holds a formed cluster already.
  std::string known = Ask(Host(), Port(), "CLUSTER INFO\r\n");
  if (known.find("cluster_known_nodes:" + std::to_string(kNodes)) == std::string::npos) {
    std::vector<std::string> args{"--cluster", "create"};
    for (const auto& address : Addresses()) args.push_back(address);
    args.insert(args.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    RunTool("redis-cli", args);
  }
  // Nodes learn the state by gossip at different moments, so one node's ok says nothing about the
  // others.
  for (int node = 0; node < kNodes; ++node) {
    WaitFor("cluster_state:ok on node " + std::to_string(node), [&](std::string& error) {
      std::string reply = Ask(Host(), ports_[static_cast<size_t>(node)], "CLUSTER INFO\r\n");
      if (reply.find("cluster_state:ok") != std::string::npos &&
          reply.find("cluster_known_nodes:" + std::to_string(kNodes)) != std::string::npos) {
        return true;
      }
      error = reply.substr(0, reply.find("cluster_slots_pfail"));
      return false;
    });
  }
}

bool RedisClusterServer::StopOthers() noexcept {
  bool clean = true;
  for (auto& process : others_) {
    if (!process.Valid()) continue;
    // Read before Stop(), since afterwards a node that had died by itself looks like one that was
    // stopped. others_[0] is never spawned and is skipped above.
    bool died = process.Exited();
    std::optional<int> status = process.Stop(SIGTERM, std::chrono::seconds(10));
    if (status && (died || !((WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ||
                             (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)))) {
      clean = false;
    }
  }
  return clean;
}

}  // namespace tests::support
