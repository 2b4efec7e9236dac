// A platform service for tests: one in-process gRPC server on loopback that
// answers any method path with a programmed reply or status, records every
// call (path, metadata, requests, peer) and can register itself in etcd the
// way the platform's services do ("/microservices/<name>/<id>" with the
// endpoint "grpc://127.0.0.1:<port>").
//
// The server also serves the standard health protocol. It is switched on
// process-wide (gRPC has no other switch), so every gRPC server built later
// in a test process that made a fake serves it too.
//
// Threads: the server runs on gRPC's own threads. Program, Calls and
// WaitForCalls may be called from any thread. A call is recorded once the
// client has closed its sending side (at once for unary calls); the replies
// are sent after that, so a stream whose client waits for the service before
// closing is not served. A delayed reply waits on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace service::etcd {
class Client;
}  // namespace service::etcd

namespace tests::support {

// What the service answers on one path: messages in order, then a status.
struct FakeReply {
  std::vector<std::string> Messages;  // encoded messages
  grpc::StatusCode Code = grpc::StatusCode::OK;
  std::string Message;  // status message when Code is not OK
  // How long the answer is held after the call is recorded: a platform that
  // hangs. A call the client cancels meanwhile (its deadline) ends at once.
  std::chrono::milliseconds Delay{0};

  static FakeReply Of(const google::protobuf::MessageLite& message);
  // A stream of messages.
  static FakeReply Stream(const std::vector<const google::protobuf::MessageLite*>& messages);
  static FakeReply Status(grpc::StatusCode code, std::string message);
};

struct FakeCall {
  std::string Path;                                 // "/core.RoleService/AdminRoleCheck"
  std::multimap<std::string, std::string> Metadata;  // keys lower case, as received
  std::vector<std::string> Requests;                // encoded messages, in order
  std::string Peer;                                 // "ipv4:127.0.0.1:port"

  // The first value under key, "" when absent.
  std::string First(const std::string& key) const;
  // The i-th request decoded as M.
  template <class M>
  M Request(std::size_t i = 0) const {
    M message;
    if (i < Requests.size()) message.ParseFromString(Requests[i]);
    return message;
  }
};

class FakePlatformService {
 public:
  // Starts the server on 127.0.0.1 (port 0: a free one). name is the
  // discovery name used when it registers.
  explicit FakePlatformService(std::string name, std::string host = "127.0.0.1", int port = 0);
  // Deregisters and stops the server (calls in progress are cancelled).
  ~FakePlatformService();
  FakePlatformService(const FakePlatformService&) = delete;
  FakePlatformService& operator=(const FakePlatformService&) = delete;

  const std::string& Name() const;
  int Port() const;
  std::string Address() const;  // "127.0.0.1:port"

  // The reply on path, replacing an earlier one. "*" programs the reply of
  // every path without one of its own; without that an unknown path gets
  // UNIMPLEMENTED.
  void Program(const std::string& path, FakeReply reply);
  // Computes the reply on path from each call (a stateful stand-in); wins
  // over Program. Runs on gRPC's threads, several calls at a time.
  using Responder = std::function<FakeReply(const FakeCall&)>;
  void Respond(const std::string& path, Responder responder);

  // Every call recorded so far, in arrival order; optionally only those on path.
  std::vector<FakeCall> Calls(const std::string& path = "") const;
  // Waits until count calls (on path, or on any path when empty) have been
  // recorded; fails with std::runtime_error naming what is missing after timeout.
  std::vector<FakeCall> WaitForCalls(std::size_t count, const std::string& path = "",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Calls observer with each call as it is recorded (one at a time, in
  // arrival order, on a gRPC thread); it must not call back into the fake.
  void OnCall(std::function<void(const FakeCall&)> observer);

  // What the service's health check answers (the standard health protocol,
  // service ""): SERVING (true, at start) or NOT_SERVING.
  void SetServing(bool serving);

  // Registers the service in etcd under its name: id "<name>-<port>", the
  // given metadata, the endpoint "grpc://<host>:<port>". Kept alive until
  // the service goes.
  void Register(service::etcd::Client& client, std::map<std::string, std::string> metadata = {},
                std::string version = "");

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tests::support
