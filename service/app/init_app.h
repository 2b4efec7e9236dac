// The server set-up: turns the configuration and the program's router into
// running servers (HTTP, optional gRPC, registration, tracing).
#pragma once

#include "service/app/router.h"
#include "service/app/run.h"
#include "service/config/config.h"
#include "service/etcd/client.h"

namespace service::app {

// Fails with "服务名为空" when app.ServerName is empty, building nothing.
// The returned clean-up stops the servers and is safe to call once.
// http and grpc may be null.
CleanFunc InitApp(etcd::Client& client, const Http* http, const Grpc* grpc, const config::Config& app);

}  // namespace service::app
