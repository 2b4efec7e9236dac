// Per-project rate limit with the Generic Cell Rate Algorithm: Count
// requests per second, a burst of Count, cost 1 per request. The state lives
// in the store (Redis, shared by every instance of the service).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/web/engine/check_lane.h"
#include "service/web/middleware/skipper.h"

namespace service::web::middleware {

struct Limit {
  std::int64_t Rate = 0;
  std::int64_t Burst = 0;
  std::chrono::milliseconds Period{1000};
};

// Rate per second, burst equal to the rate.
inline Limit PerSecond(std::int64_t rate) { return Limit{rate, rate, std::chrono::milliseconds(1000)}; }

struct LimitResult {
  std::int64_t Allowed = 0;    // requests admitted (0: refused)
  std::int64_t Remaining = 0;  // what is left of the allowance
  // When a refused request may succeed; negative when admitted.
  std::chrono::milliseconds RetryAfter{-1};
  // When the allowance is whole again.
  std::chrono::milliseconds ResetAfter{0};
};

// The store of the limiter's state. Allow is called by request workers (or
// a lane of checks, RateLimitPrepare) at once and may block.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Admits `cost` requests under key (the store adds its own prefix); throws
  // when the store fails.
  virtual LimitResult Allow(const context::Context& ctx, const std::string& key, const Limit& limit,
                            std::int64_t cost) = 0;
};

// One request of the project: the key "<project>:rate" at Count per second.
LimitResult NewLimiter(const context::Context& ctx, Limiter& limiter, const Limit& limit,
                       const std::string& project);

// The middleware: the project is ginx::GetProjectID. A store failure is
// answered with 400, code 100030006 ("查询 Rate Limit 错误"); every answered
// request gets "X-RateLimit-Remaining"; a refused one also
// "X-RateLimit-Limit" and "X-RateLimit-Delay" (milliseconds) and 429.
// A count of 0 or below admits everything (logged once).
// A request that RateLimitPrepare saw gets its answer instead of asking.
HandlerFunc RateLimiterMiddleware(std::shared_ptr<Limiter> limiter, std::int64_t count);

// The middleware's question asked before the chain (ServerOptions::Prepare,
// after the token check's): NewLimiter runs on `lane` under `timeout` (the
// wait for a lane thread included), so no worker of the chains waits for the
// store, and a store that does not answer fails the request at the timeout
// as one that cannot be reached does. Requests the middleware never sees
// are not counted: those a skipper names (routes outside the chain, requests
// an earlier middleware answers) and those an earlier prepare step found
// refused (RequestContext::RefusedAhead). A count of 0 or below: no step.
engine::PrepareFunc RateLimitPrepare(std::shared_ptr<Limiter> limiter, std::int64_t count,
                                     std::shared_ptr<engine::CheckLane> lane, std::chrono::milliseconds timeout,
                                     std::vector<SkipperFunc> skippers = {});

}  // namespace service::web::middleware
