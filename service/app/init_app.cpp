#include "service/app/init_app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "service/app/grpc_server.h"
#include "service/app/host.h"
#include "service/app/http_server.h"
#include "service/app/pprof.h"
#include "service/app/registrar.h"
#include "service/context/app_info.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/redisdb/client.h"
#include "service/tr/tracer.h"
#include "service/web/middleware/recovery.h"
#include "service/web/middleware/redis_rate.h"

namespace service::app {

namespace {

constexpr auto kRegisterTimeout = std::chrono::seconds(10);

[[noreturn]] void ExitStartup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(2);
}

void LogError(const std::exception& e, const char* message) {
  logger::WithContext(logger::NewErrorContext(context::Background(), e)).Errorf("%s", message);
}

// The application: its servers, its registration and the tracing exporter,
// stopped once.
struct Application {
  std::shared_ptr<web::middleware::Limiter> limiter;
  std::unique_ptr<Server> http;
  std::unique_ptr<GrpcServer> grpc;
  std::unique_ptr<Engine> pprof_engine;
  std::unique_ptr<web::engine::HttpServer> pprof_server;
  std::unique_ptr<Registrar> registrar;
  etcd::ServiceInstance instance;
  std::string etcd_at;  // its endpoints, for the lines
  bool registered = false;
  std::function<void()> shutdown_tracing;
  std::once_flag once;

  void Stop() {
    std::call_once(once, [this] {
      limiter.reset();  // the middleware keeps the store until the engine goes
      try {
        if (registered) {
          // An etcd that does not answer holds the stop for the whole
          // deadline: the wait is said as it begins.
          logger::Infof("deregistering instance %s from etcd %s, waiting at most %d s", instance.ID, etcd_at,
                        static_cast<long long>(kRegisterTimeout.count()));
          auto [ctx, cancel] = context::Background().WithTimeout(kRegisterTimeout);
          registrar->Deregister(ctx, instance);
          cancel();
        }
      } catch (const std::exception& e) {
        LogError(std::runtime_error(fmtx::Sprintf("%s (deregistering instance %s from etcd %s)", std::string(e.what()),
                                                  instance.ID, etcd_at)),
                 "停止server服务失败");
      }
      // The servers in the order they were built: HTTP, then gRPC.
      if (http) http->Stop();
      if (grpc) grpc->Stop();
      if (pprof_server) {
        try {
          pprof_server->Stop();
        } catch (const std::exception& e) {
          LogError(e, "Pprof HTTP server is close err");
        }
      }
      if (shutdown_tracing) {
        try {
          shutdown_tracing();
        } catch (const std::exception& e) {
          LogError(e, "关闭链路追踪错误");
        }
      }
    });
  }
};

// The bare profiling engine for a process without an HTTP router.
std::unique_ptr<Engine> PprofEngine(const config::Config& app) {
  auto engine = std::make_unique<Engine>();
  engine->NoRoute(NoRouteReply);
  RegisterPprof(engine->Group(app.Pprof.Prefix + "/pprof"), app.Pprof.Host);
  engine->Use(web::middleware::RecoveryMiddleware());
  return engine;
}

}  // namespace

web::engine::ServerOptions PprofServerOptions(const config::Config& app, bool beside_servers) {
  web::engine::ServerOptions options;
  if (beside_servers) {
    options.Timeout = std::chrono::seconds(1);
  } else {
    options.Host = app.Pprof.Host;
    options.Port = static_cast<int>(app.Pprof.Port);
  }
  options.IoThreads = 1;
  options.Workers = 2;
  return options;
}

CleanFunc InitApp(etcd::Client& client, const Http* http, const Grpc* grpc, const config::Config& app,
                  const std::function<void()>& subscribe) {
  if (app.ServerName.empty()) throw std::runtime_error("服务名为空");
  auto application = std::make_shared<Application>();

  std::shared_ptr<redisdb::Ring> ring;
  if (app.RateLimiter.Enable && (http != nullptr || grpc != nullptr)) {
    ring = redisdb::NewRing(app.RateLimiter, app.Redis);
    if (ring) application->limiter = std::make_shared<web::middleware::RedisLimiter>(ring);
  }
  if (http != nullptr) {
    try {
      application->http = InitHttpServer(*http, application->limiter, app);
    } catch (const FatalStartupError& e) {
      ExitStartup(e.what());
    }
  }
  // The gRPC server: the router's middlewares and the framework's, its
  // services registered; started below with the others.
  if (grpc != nullptr) application->grpc = InitGrpcServer(app, *grpc, ring);

  // Without an HTTP router, profiling gets a bare engine on a server of its
  // own; beside other servers it is started and registered with them.
  const bool servers = application->http || application->grpc;
  if (!application->http && app.Pprof.Enable) {
    application->pprof_engine = PprofEngine(app);
    application->pprof_server =
        std::make_unique<web::engine::HttpServer>(*application->pprof_engine, PprofServerOptions(app, servers));
  }
  if (!servers) {
    if (application->pprof_server) {
      try {
        application->pprof_server->Start();
        logger::Infof("Pprof HTTP server is running at %s.", application->pprof_server->Address());
      } catch (const std::exception& e) {
        LogError(e, "Pprof HTTP server err");
      }
    }
    return [application] { application->Stop(); };
  }
  if (app.Trace.Enable) application->shutdown_tracing = tr::InitStdoutExporter(app.ServerName);

  application->registrar = std::make_unique<Registrar>(client, app.Endpoints);
  application->instance.ID = NewTimeUUID();
  application->instance.Name = app.ServerName;
  application->instance.Metadata = app.Server.Metadata;
  // Every request and call the servers take carries the application's
  // identity (its endpoints are known only once they listen).
  const context::Context base = context::NewAppContext(
      context::Background(),
      context::AppInfo{application->instance.ID, app.ServerName, application->instance.Version, app.Server.Metadata, {}});
  if (application->http) application->http->SetBaseContext(base);
  if (application->grpc) application->grpc->SetBaseContext(base);
  // Every step that can fail comes before the queue's shares are taken: the
  // ports bound (the HTTP one not served yet: connections wait in its
  // backlog) and the instance registered with them. A failure here ends the
  // process with nothing taken from the other instances.
  try {
    if (application->http) {
      application->http->Listen();
      application->instance.Endpoints.push_back(
          HttpEndpoint(RegisteredHost(app.Server.HTTP.Host), application->http->Port()));
    }
    if (application->grpc) {
      application->grpc->Start();
      application->instance.Endpoints.push_back(
          GrpcEndpoint(RegisteredHost(app.Server.GRPC.Host), application->grpc->Port()));
    }
    if (application->pprof_server) {
      application->pprof_server->Listen();
      application->instance.Endpoints.push_back(HttpEndpoint(RegisteredHost(""), application->pprof_server->Port()));
    }
    if (app.Etcd.Endpoints.empty()) {
      // Only while the wiring runs without an etcd client: a real one
      // refuses an empty endpoint list before the servers are set up.
      logger::Warnf("%s", "etcd: no endpoints configured, the service is not registered");
    } else {
      auto [ctx, cancel] = context::Background().WithTimeout(kRegisterTimeout);
      application->registrar->Register(ctx, application->instance);
      cancel();
      application->registered = true;
      for (const std::string& e : app.Etcd.Endpoints) {
        application->etcd_at += (application->etcd_at.empty() ? "" : ",") + e;
      }
    }
  } catch (const std::exception& e) {
    ExitStartup(fmtx::Sprintf("启动server服务失败: %v", std::string(e.what())));
  }
  if (subscribe) {
    try {
      subscribe();
    } catch (...) {
      application->Stop();  // deregistered, the servers released
      throw;
    }
  }
  try {
    if (application->http) application->http->Start();
    if (application->pprof_server) application->pprof_server->Start();
  } catch (const std::exception& e) {
    const std::string message = fmtx::Sprintf("启动server服务失败: %v", std::string(e.what()));
    if (!subscribe) ExitStartup(message);
    // The subscriptions are held: the servers stop here, and the caller's
    // release gives the shares back before the process ends.
    application->Stop();
    throw StartupFailure(message);
  }
  // Once it serves: where, in one line.
  std::string serving = "listening on";
  if (application->http) {
    serving += " HTTP " + application->http->Address();
    if (app.Pprof.Enable) {
      serving += " (profiling under " + (http->Router != nullptr ? http->Router->Prefixes() : "") + "/pprof/)";
    }
  }
  if (application->grpc) {
    serving += (application->http ? ", gRPC " : " gRPC ") + GrpcAddress(app.Server.GRPC.Host, application->grpc->Port());
  }
  if (application->pprof_server) serving += ", profiling " + application->pprof_server->Address();
  logger::Infof("%s", serving);
  return [application] { application->Stop(); };
}

}  // namespace service::app
