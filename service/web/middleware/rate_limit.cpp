#include "service/web/middleware/rate_limit.h"

#include <utility>

#include "service/errors/response_error.h"
#include "service/logger/logger.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

LimitResult NewLimiter(const context::Context& ctx, Limiter& limiter, const Limit& limit,
                       const std::string& project) {
  return limiter.Allow(ctx, project + ":rate", limit, 1);
}

HandlerFunc RateLimiterMiddleware(std::shared_ptr<Limiter> limiter, std::int64_t count) {
  if (count <= 0 || !limiter) {
    logger::Warnf("rate limit: count %d admits every request", static_cast<long long>(count));
    return [](RequestContext& c) { c.Next(); };
  }
  return [limiter = std::move(limiter), count](RequestContext& c) {
    const std::string project = ginx::GetProjectID(c);
    LimitResult result;
    try {
      result = NewLimiter(c.RequestCtx(), *limiter, PerSecond(count), project);
    } catch (const std::exception&) {
      ginx::ResError(c, errors::WrapResponse(errors::CurrentError(), 400, 100030006, nullptr,
                                             "查询 Rate Limit 错误"));
      return;
    }
    c.Header("X-RateLimit-Remaining", std::to_string(result.Remaining));
    if (result.Allowed == 0) {
      c.Header("X-RateLimit-Limit", std::to_string(count));
      c.Header("X-RateLimit-Delay", std::to_string(result.RetryAfter.count()));
      ginx::ResError(c, errors::ErrTooManyRequests);
      return;
    }
    c.Next();
  };
}

}  // namespace service::web::middleware
