#include "tests/support/mosquitto_server.h"

#include "tests/support/net.h"

namespace tests::support {

namespace {

Server::Traits MosquittoTraits() {
  Server::Traits traits;
  traits.program = "mosquitto";
  traits.search = {"/usr/sbin", "/usr/local/sbin"};
  // As root it switches to this user by itself; starting it as that user
  // lets it read the folder we hand over.
  traits.account = "mosquitto";
  return traits;
}

}  // namespace

MosquittoServer::MosquittoServer(ServerOptions options)
    : Server("mosquitto", MosquittoTraits(), std::move(options)) {}

std::vector<std::string> MosquittoServer::Arguments() {
  std::string config = "listener " + std::to_string(Port()) + " " + Host() +
                       "\n"
                       "allow_anonymous true\n"
                       "log_dest stderr\n"
                       "log_type error\n"
                       "log_type warning\n"
                       // A burst waits here for a client that reads it at its
                       // pace, bounded by bytes rather than cut at 1000
                       // messages (the broker's default, which drops the rest
                       // unseen by the client).
                       "max_queued_messages 0\n"
                       "max_queued_bytes 268435456\n";
  if (Ephemeral()) {
    config += "persistence false\n";
  } else {
    std::filesystem::create_directories(dir_ / "data");
    config += "persistence true\npersistence_location " + (dir_ / "data").string() + "/\n";
  }
  WriteFile(dir_ / "mosquitto.conf", config);
  return {"-c", (dir_ / "mosquitto.conf").string()};
}

bool MosquittoServer::Probe(std::string& error) {
  // MQTT 3.1.1 CONNECT (clean session, client id "vesprin-probe"), then DISCONNECT.
  static constexpr unsigned char kConnect[] = {
      0x10, 25, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x0a, 0x00, 13,
      'v',  'e', 's',  'p',  'r', 'i', 'n', '-', 'p',  'r',  'o',  'b',  'e',
      0xe0, 0x00};
  std::string reply = Exchange(
      Host(), Port(), std::string_view(reinterpret_cast<const char*>(kConnect), sizeof kConnect),
      [](std::string_view r) { return r.size() >= 4; }, std::chrono::seconds(2));
  if (reply.size() >= 4 && static_cast<unsigned char>(reply[0]) == 0x20 && reply[1] == 0x02 &&
      reply[3] == 0x00) {
    return true;
  }
  error = "no CONNACK accepting the connection (" + std::to_string(reply.size()) + " bytes)";
  return false;
}

}  // namespace tests::support
