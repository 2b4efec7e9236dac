// The gRPC server of the framework: unary methods registered by path, each
// call run through the middleware chain.
//
// Threads: Handle is called before Start, from the thread that builds the
// server. Calls then run on the gRPC runtime's own threads, many at once;
// handlers may block. Stop may be called from any thread and more than once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/app/router.h"
#include "service/config/config.h"
#include "service/grpc/middleware/middleware.h"

namespace service::redisdb {
class Ring;
}  // namespace service::redisdb

namespace service::app {

struct GrpcServerOptions {
  std::string Address;                     // "host:port"; "[v6]:port"
  std::int64_t MaxRecvMsgSize = 0;         // bytes
  std::int64_t MaxSendMsgSize = 0;         // bytes
  std::chrono::seconds Timeout{0};         // of each call's context; 0: none
};

// Host ":" port, with the host in brackets when it holds a colon.
std::string GrpcAddress(const std::string& host, std::int64_t port);

class GrpcServer {
 public:
  GrpcServer(GrpcServerOptions options, std::vector<grpc::middleware::Middleware> middlewares);
  // Stops the server.
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  const GrpcServerOptions& Options() const;

  // Serves path ("/<package>.<Service>/<Method>"), decoding each request
  // into a new message of the prototype's type. A path without a handler is
  // answered UNIMPLEMENTED.
  void Handle(const std::string& path, const google::protobuf::Message& prototype,
              grpc::middleware::Handler handler);
  template <class Request, class Reply>
  void Handle(const std::string& path, std::function<Reply(const context::Context&, const Request&)> fn) {
    Handle(path, Request::default_instance(),
           [fn = std::move(fn)](const context::Context& ctx, const google::protobuf::Message& request) {
             return grpc::middleware::Reply(
                 std::make_unique<Reply>(fn(ctx, static_cast<const Request&>(request))));
           });
  }

  // The context every call's context derives from (the background one unless
  // set: the application's identity). Before Start only.
  void SetBaseContext(context::Context base);
  // Binds the address and starts serving; throws when it cannot bind.
  void Start();
  // The bound port, once started.
  int Port() const;
  // Cancels the calls in progress and stops.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server of the configuration: the router's middlewares, then recovery,
// tracing, the project middleware, the rate limiter (when a ring is given
// and RateLimiter.Enable is set) and the error conversion (when LocaleDir
// names an existing file or directory), the first outermost; the address of
// Server.GRPC, its Limit in MiB (0: 100) both ways and its Timeout. The
// router registers its services on it; the caller starts it. Throws when the
// message files cannot be loaded.
std::unique_ptr<GrpcServer> InitGrpcServer(const config::Config& app, const Grpc& grpc,
                                           std::shared_ptr<redisdb::Ring> ring);

}  // namespace service::app
