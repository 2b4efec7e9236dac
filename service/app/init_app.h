// The server set-up: turns the configuration and the program's router into
// running servers (HTTP, registration, tracing).
//
// Threads: InitApp runs on the start-up thread; the servers then run on
// their own threads (service/web/engine/http_server.h). The clean-up may be
// called from any thread but the servers' own, more than once.
#pragma once

#include <functional>
#include <stdexcept>

#include "service/app/router.h"
#include "service/app/run.h"
#include "service/config/config.h"
#include "service/etcd/client.h"
#include "service/web/engine/http_server.h"

namespace service::app {

// Fails with "服务名为空" when app.ServerName is empty, building nothing; a
// rate-limit store or tracing exporter that cannot be made fails it too.
// Then it binds the servers, the HTTP server first, registers the service,
// and serves (see `subscribe` below for the order) (the main instance: a time-based id, ServerName, Server.Metadata
// and the endpoints "http://host:port" and "grpc://host:port" of the servers
// it has, with the bound ports). Without an HTTP router and with Pprof.Enable,
// the profiling routes get a server of their own (PprofServerOptions): beside
// a gRPC server it is started, registered and stopped with it, after it. Given a gRPC router, the gRPC server is
// built by InitGrpcServer (the router's middlewares, then the framework's;
// the router registers its services on it). A bad run mode, locale directory
// or CORS setting ends the process with status 2 and its message on standard
// error; so does a failed bind or registration ("启动server服务失败: %v").
// The returned clean-up deregisters, stops the servers in the order they
// were built (HTTP, then gRPC) and shuts tracing down; it is idempotent.
// http and grpc may be null (this service passes no gRPC router). A gRPC
// server that cannot bind fails start-up like the HTTP one. client must
// outlive the clean-up.
//
// `subscribe` (may be empty) takes the process's shares of the queue: it is
// called once every step that can fail is done (the HTTP and profiling
// ports bound, connections waiting in their backlog, the gRPC server
// started, the instance registered) and before the HTTP servers serve, so
// that a start-up failing on a port or on etcd has taken no message. Its
// exception propagates, the instance deregistered and the servers released.
// A failure to serve after it is thrown as StartupFailure, the servers
// stopped, so that the caller releases the subscriptions before the process
// ends; without `subscribe` it ends the process as above.
CleanFunc InitApp(etcd::Client& client, const Http* http, const Grpc* grpc, const config::Config& app,
                  const std::function<void()>& subscribe = {});

// A start-up that failed after its `subscribe` step: "启动server服务失败: %v".
// The entry point writes it on standard error and ends with status 2 once
// the wiring is released.
struct StartupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The profiling server of a process without an HTTP router: alone, at
// Pprof.Host:Pprof.Port; beside other servers, any free port and a
// one-second request deadline.
web::engine::ServerOptions PprofServerOptions(const config::Config& app, bool beside_servers);

}  // namespace service::app
