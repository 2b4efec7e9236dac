// What the program hands to the server set-up: its router and middlewares.
// The engine and the request type are those of service/web/engine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/grpc/middleware/middleware.h"
#include "service/web/engine/engine.h"
#include "service/web/engine/request_context.h"

namespace boost::asio {
class thread_pool;
}

namespace service::web::engine {
class CheckLane;
}

namespace service::app {

using Engine = web::engine::Engine;                  // the HTTP engine routes are registered on
using RequestContext = web::engine::RequestContext;  // one HTTP request in the engine
// An HTTP middleware or handler of the engine.
using HandlerFunc = web::engine::HandlerFunc;

// The program's routes.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // The path prefix of the program's routes.
  virtual std::string Prefixes() const = 0;
  // Adds the routes; a failure is ignored by the server set-up.
  virtual void Register(Engine& engine) = 0;
};

struct Http {
  IRouter* Router = nullptr;             // borrowed
  std::vector<HandlerFunc> Middlewares;  // run in list order
  // The process's worker pool, for the chains and the websockets' blocking
  // calls; null: the server makes one of its own.
  std::shared_ptr<boost::asio::thread_pool> Workers = nullptr;
  // Run before each request's chain without a thread waiting (checks that
  // wait on a store); empty: none.
  web::engine::PrepareFunc Prepare = nullptr;
  // The lane that Prepare's checks run on, which the rate limit's question
  // then shares; null: the rate limit makes a lane of its own.
  std::shared_ptr<web::engine::CheckLane> Checks = nullptr;
  // The server's I/O threads; 0: its default.
  std::size_t IoThreads = 0;
};

class GrpcServer;  // service/app/grpc_server.h

// The program's gRPC services.
class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  // Registers the services on the built server, before it starts.
  virtual void Register(GrpcServer& server) = 0;
};

struct Grpc {
  GrpcIRouter* Router = nullptr;                           // borrowed
  std::vector<grpc::middleware::Middleware> Middlewares;  // run before the framework's
};

}  // namespace service::app
