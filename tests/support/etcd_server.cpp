/*
 * Runs one etcd process under the shared server harness: picks a client and a peer port, builds
 * the command line from them, and checks readiness over HTTP. AssignPorts has to run before
 * Arguments, because the peer URL is built from peer_port_, which is 0 until then.
 */
#include "tests/support/etcd_server.h"

#include "tests/support/net.h"

namespace tests::support {

namespace {

Server::Traits EtcdTraits() {
  Server::Traits traits;
  traits.program = "etcd";
  return traits;
}

}  // namespace

EtcdServer::EtcdServer(ServerOptions options)
    : Server("etcd", EtcdTraits(), std::move(options)) {}

void EtcdServer::AssignPorts() {
  info_.port = PortOrFree(0);
  peer_port_ = PortOrFree(1);
}

std::vector<std::string> EtcdServer::Arguments() {
  std::string client = Endpoint();
  std::string peer = "http://" + Host() + ":" + std::to_string(peer_port_);
  // etcd looks up its own --name in --initial-cluster and refuses to start if the URL there
  // differs from the advertised peer URL, so both flags use the same name and peer.
  std::vector<std::string> args{"--name", "vesprin",
                                "--data-dir", (dir_ / "data").string(),
                                "--listen-client-urls", client,
                                "--advertise-client-urls", client,
                                "--listen-peer-urls", peer,
                                "--initial-advertise-peer-urls", peer,
                                "--initial-cluster", "vesprin=" + peer,
                                "--initial-cluster-state", "new",
                                "--logger", "zap",
                                "--log-level", "warn"};
  if (Ephemeral()) {
    // One member: a short election gets a leader quickly.
    args.insert(args.end(), {"--heartbeat-interval", "10", "--election-timeout", "100"});
  }
  return args;
}

bool EtcdServer::Probe(std::string& error) {
  std::string request = "GET /health HTTP/1.1\r\nHost: " + Info().Address() +
                        "\r\nConnection: close\r\n\r\n";
  std::string reply = Exchange(
      Host(), Port(), request, [](std::string_view) { return false; },
      std::chrono::seconds(2));
  // A 200 alone is not enough: the body must hold this exact text, with the value as a JSON string
  // and no space after the colon.
  if (reply.starts_with("HTTP/1.1 200") && reply.find("\"health\":\"true\"") != std::string::npos) {
    return true;
  }
  error = "/health answered " + (reply.empty() ? std::string("nothing") : reply);
  return false;
}

}  // namespace tests::support
