// A small blocking HTTP and websocket client for the server tests, and raw
// sockets for malformed and stalled requests. Every call is bounded by a
// time-out and throws on failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tests::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  HeaderList headers;
  std::string body;

  // The first value of the header (any case); "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One request on a fresh connection to 127.0.0.1:port.
Response Request(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                 const std::string& body = {});

struct WebsocketResult {
  Response handshake;       // the server's reply to the upgrade request
  bool closed_by_server = false;  // a close frame arrived after the handshake
};

// A websocket handshake on target, then waits for the server's close frame.
WebsocketResult Websocket(int port, const std::string& target, const HeaderList& headers = {});

// Sends bytes as they are and returns whatever the server sends until it
// closes the connection (or the wait ends: then throws).
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// A connection held open (optionally after sending some bytes) until destroyed.
class IdleConnection {
 public:
  IdleConnection(int port, const std::string& bytes = {});
  ~IdleConnection();
  // Whether the server has closed the connection within the wait.
  bool ClosedByServer(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// gzip data inflated; throws on bad input.
std::string Gunzip(const std::string& data);

}  // namespace tests::http
