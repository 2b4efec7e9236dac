/*
 * Runs a single redis-server and counts it as ready once it answers PING with +PONG.
 */
#include "tests/support/redis_server.h"

#include "tests/support/net.h"

namespace tests::support {

namespace {

Server::Traits RedisTraits() {
  Server::Traits traits;
  traits.program = "redis-server";
  return traits;
}

}  // namespace

RedisServer::RedisServer(ServerOptions options)
    : Server("redis", RedisTraits(), std::move(options)) {}

std::vector<std::string> RedisServer::Arguments() {
  std::vector<std::string> args{"--port", std::to_string(Port()), "--bind", Host(),
                                "--dir", dir_.string(), "--daemonize", "no"};
  // A temporary folder is deleted on Stop(), so saving is switched off. With a data folder
  // redis-server keeps its default save points, which also make it save on SIGTERM.
  if (Ephemeral()) {
    args.insert(args.end(), {"--save", "", "--appendonly", "no"});
  }
  return args;
}

bool RedisServer::Probe(std::string& error) {
  std::string reply = Exchange(
      Host(), Port(), "PING\r\n",
      [](std::string_view r) { return r.find("\r\n") != std::string_view::npos; },
      std::chrono::seconds(2));
  if (reply.starts_with("+PONG")) return true;
  error = "PING answered " + (reply.empty() ? std::string("nothing") : reply);
  return false;
}

}  // namespace tests::support
