// The service's HTTP server: the engine with the fixed middleware chain and
// the program's routes, mounted on the web server.
//
// Threads: see service/web/engine/http_server.h (I/O threads, worker pool,
// strands). The engine is built on the calling thread and read-only after.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "service/app/router.h"
#include "service/config/config.h"
#include "service/web/engine/check_lane.h"
#include "service/web/engine/http_server.h"
#include "service/web/middleware/rate_limit.h"

namespace service::app {

// A start-up problem that stops the process with status 2 (unknown run mode,
// bad locale directory or language file, contradictory CORS settings).
class FatalStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  // checks: the lane of the checks made before the chains (options.Prepare's),
  // stopped after the server; none for none.
  Server(std::unique_ptr<Engine> engine, web::engine::ServerOptions options,
         std::shared_ptr<web::engine::CheckLane> checks = nullptr);
  ~Server();  // Stop()

  const Engine& GetEngine() const { return *engine_; }
  // Binds and serves; throws std::runtime_error when the address cannot be bound.
  void Start();
  // Binds without serving; Start then serves on it.
  void Listen() { server_.Listen(); }
  // The bound port (after Listen or Start).
  int Port() const { return server_.Port(); }
  // "host:port" as listened on (after Start).
  std::string Address() const { return server_.Address(); }
  // Idempotent.
  void Stop();
  // The context of every request derives from base (before Start).
  void SetBaseContext(context::Context base) { server_.SetBaseContext(std::move(base)); }

 private:
  std::shared_ptr<web::engine::CheckLane> checks_;
  std::unique_ptr<Engine> engine_;
  web::engine::HttpServer server_;
};

// The no-route reply: 404, code 100030003, "未找到请求路由".
void NoRouteReply(RequestContext& c);

// "debug", "release" or "test" (empty: "debug"); throws FatalStartupError
// naming the value and the accepted modes for anything else.
std::string EngineMode(const std::string& run_mode);

// The rate limit's lane when the program hands none (Http::Checks): its
// threads and places, and the bound of one question to the store from its
// hand-in (the Redis ring's read time-out, so a store that answers within it
// is waited for as it was in the chain).
inline constexpr std::size_t kRateLimitThreads = 8;
inline constexpr std::size_t kRateLimitQueue = 4096;
inline constexpr std::chrono::milliseconds kRateLimitTimeout{3000};

// The engine and its server, not started: the no-route reply (404, code
// 100030003, "未找到请求路由"), the profiling routes under the router's
// prefix + "/pprof" when enabled (before the chain), the chain (trace id,
// recovery, localisation when LocaleDir exists, CORS when enabled, the
// router's middlewares, rate limit when there is a store and it is enabled,
// gzip when enabled), the router's routes and the API document. The rate
// limit's store is asked before the chain, after http.Prepare, on the lane
// http.Checks, else on one of the server's own (RateLimitPrepare,
// kRateLimitThreads threads), each question bounded by kRateLimitTimeout;
// the lane is stopped after the server. Throws FatalStartupError for the
// problems that stop the process.
std::unique_ptr<Server> InitHttpServer(const Http& http, std::shared_ptr<web::middleware::Limiter> limiter,
                                           const config::Config& app);

}  // namespace service::app
