/*
 * Turns the configuration and the program's router into an engine, and ties it to its web server
 * and check lane in one Server. InitHttpServer works in a fixed order: profiling routes,
 * middlewares, the router's routes, then the server options. The rate limit appears twice, as a
 * middleware in the chain and as a prepare step ahead of it, both with the same limiter and count.
 * Nothing listens until the Server is started or told to listen.
 */
#include "service/app/http_server.h"

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "service/app/pprof.h"
#include "service/app/swagger.h"
#include "service/errors/response_error.h"
#include "service/logger/logger.h"
#include "service/web/ginx/ginx.h"
#include "service/web/middleware/cors.h"
#include "service/web/middleware/gzip.h"
#include "service/web/middleware/i18n.h"
#include "service/web/middleware/recovery.h"
#include "service/web/middleware/trace.h"

namespace service::app {

namespace mw = web::middleware;

// server_ refers to the engine that engine_ owns. Members are initialised in declaration order and
// destroyed in reverse, so engine_ must stay declared before server_.
Server::Server(std::unique_ptr<Engine> engine, web::engine::ServerOptions options,
               std::shared_ptr<web::engine::CheckLane> checks)
    : checks_(std::move(checks)), engine_(std::move(engine)), server_(*engine_, std::move(options)) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  server_.Stop();
  // A check still running resumes its request on a context stopped, not gone.
  if (checks_) checks_->Stop();
}

void Server::Start() { server_.Start(); }

void NoRouteReply(RequestContext& c) {
  web::ginx::ResError(c, errors::NewResponse(404, 100030003, nullptr, "未找到请求路由"));
}

// The comparison is exact: "Debug" is refused, while an empty value becomes "debug".
std::string EngineMode(const std::string& run_mode) {
  if (run_mode.empty()) return "debug";
  if (run_mode == "debug" || run_mode == "release" || run_mode == "test") return run_mode;
  throw FatalStartupError("运行模式错误: " + run_mode + " (可选: debug, release, test)");
}

namespace {

// The error_code overload reports a path that cannot be examined as absent instead of throwing.
bool PathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

std::unique_ptr<Server> InitHttpServer(const Http& http, std::shared_ptr<mw::Limiter> limiter,
                                           const config::Config& app) {
  // Comes first so that an unknown mode throws before anything is built.
  const std::string mode = EngineMode(app.RunMode);

  auto engine = std::make_unique<Engine>();
  engine->NoRoute(NoRouteReply);

  const std::string prefix = http.Router != nullptr ? http.Router->Prefixes() : std::string();
  // Must stay above the first Use: the rate limit's exclusions below count on these routes running
  // no middleware.
  if (app.Pprof.Enable) RegisterPprof(engine->Group(prefix + "/pprof"), app.Pprof.Host);

  engine->Use(mw::TraceMiddleware({mw::AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(mw::RecoveryMiddleware());
  if (PathExists(app.LocaleDir)) {
    try {
      engine->Use(mw::GinI18nLocalize(app.LocaleDir));
    } catch (const std::exception& e) {
      // InitApp catches FatalStartupError around this call to end the process with status 2, so
      // other exceptions are converted to it.
      throw FatalStartupError(e.what());
    }
  }
  if (app.CORS.Enable) {
    try {
      engine->Use(mw::CORSMiddleware(app.CORS));
    } catch (const std::exception& e) {
      throw FatalStartupError(e.what());
    }
  }
  for (const HandlerFunc& m : http.Middlewares) {
    if (m) engine->Use(m);
  }
  std::shared_ptr<web::engine::CheckLane> checks = http.Checks;
  web::engine::PrepareFunc prepare = http.Prepare;
  if (limiter && app.RateLimiter.Enable) {
    engine->Use(mw::RateLimiterMiddleware(limiter, app.RateLimiter.Count));
    // What never reaches the middleware is not counted: the profiling
    // routes, which run no middleware, and what CORS answers itself.
    std::vector<mw::SkipperFunc> outside;
    if (app.Pprof.Enable) {
      // The closing slash keeps the match to the group: with prefix "/core", "/core/pprof/maps" is
      // excluded and "/core/pprofile" is not. The string is captured by value because the function
      // outlives this call.
      outside.push_back([pprof = prefix + "/pprof/"](const RequestContext& c) { return c.Path().starts_with(pprof); });
    }
    if (app.CORS.Enable) outside.push_back(mw::CORSAnswers(app.CORS));
    // A lane made here is handed to the Server at the end, which stops it just as it stops one
    // from the caller.
    if (!checks) checks = std::make_shared<web::engine::CheckLane>(kRateLimitThreads, kRateLimitQueue);
    // The program's own prepare step keeps its place ahead of the rate limit question.
    prepare = web::engine::PrepareInTurn(
        std::move(prepare),
        mw::RateLimitPrepare(limiter, app.RateLimiter.Count, checks, kRateLimitTimeout, std::move(outside)));
  }
  if (app.GZIP.Enable) engine->Use(mw::GzipMiddleware(app.GZIP));

  if (http.Router != nullptr) {
    try {
      http.Router->Register(*engine);
    } catch (const std::exception& e) {
      // A failing router does not stop start-up: the routes it added before throwing stay and are
      // served.
      logger::Warnf("注册路由错误: %s", e.what());
    }
  }
  if (app.Swagger) engine->GET(prefix + "/swagger/*any", SwaggerHandler());

  if (mode == "debug") {
    for (const web::engine::RouteInfo& r : engine->Routes()) {
      std::printf("[debug] %-7s %s\n", r.Method.c_str(), r.Path.c_str());
    }
    std::fflush(stdout);
  }

  web::engine::ServerOptions options;
  options.Pool = http.Workers;
  options.IoThreads = http.IoThreads;
  // Without rate limiting this is http.Prepare as it was given.
  options.Prepare = std::move(prepare);
  options.Host = app.Server.HTTP.Host;
  options.Port = static_cast<int>(app.Server.HTTP.Port);
  options.Timeout = std::chrono::seconds(static_cast<std::int64_t>(app.Server.HTTP.Timeout));
  // A limit of 0 leaves the default of ServerOptions in force.
  if (app.Server.HTTP.MaxContentLength > 0) {
    options.BodyLimit = static_cast<std::uint64_t>(app.Server.HTTP.MaxContentLength);
  }
  return std::make_unique<Server>(std::move(engine), std::move(options), std::move(checks));
}

}  // namespace service::app
