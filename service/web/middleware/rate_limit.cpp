/*
 * Asks the limiter about each request and turns the answer into headers, a 429 or a pass to the
 * next handler. The question can be asked ahead: RateLimitPrepare runs it on a lane and leaves a
 * Prepared in the request, which RateLimiterMiddleware uses instead of asking again. Give both the
 * same count, as the limit was checked with one and is reported with the other.
 */
#include "service/web/middleware/rate_limit.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "service/errors/response_error.h"
#include "service/logger/logger.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

LimitResult NewLimiter(const context::Context& ctx, Limiter& limiter, const Limit& limit,
                       const std::string& project) {
  return limiter.Allow(ctx, project + ":rate", limit, 1);
}

namespace {

// What RateLimitPrepare found for the request.
constexpr const char* kPrepared = "vesprin.rate_limit.prepared";
// A null failure means result holds the answer; otherwise result must not be used.
struct Prepared {
  LimitResult result;
  std::exception_ptr failure;  // what NewLimiter threw
};

}  // namespace

HandlerFunc RateLimiterMiddleware(std::shared_ptr<Limiter> limiter, std::int64_t count) {
  if (count <= 0 || !limiter) {
    logger::Warnf("rate limit: count %d admits every request", static_cast<long long>(count));
    return [](RequestContext& c) { c.Next(); };
  }
  return [limiter = std::move(limiter), count](RequestContext& c) {
    LimitResult result;
    try {
      if (const auto* prepared = c.GetAs<std::shared_ptr<const Prepared>>(kPrepared)) {
        // Rethrowing brings a failure met ahead of the chain into the same catch, and so the same
        // 400, as one from a direct call.
        if ((*prepared)->failure) std::rethrow_exception((*prepared)->failure);
        result = (*prepared)->result;
      } else {
        result = NewLimiter(c.RequestCtx(), *limiter, PerSecond(count), ginx::GetProjectID(c));
      }
    } catch (const std::exception&) {
      ginx::ResError(c, errors::WrapResponse(errors::CurrentError(), 400, 100030006, nullptr,
                                             "查询 Rate Limit 错误"));
      return;
    }
    // Set before the branch, so admitted and refused replies both carry it.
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

engine::PrepareFunc RateLimitPrepare(std::shared_ptr<Limiter> limiter, std::int64_t count,
                                     std::shared_ptr<engine::CheckLane> lane, std::chrono::milliseconds timeout,
                                     std::vector<SkipperFunc> skippers) {
  if (count <= 0 || !limiter || !lane) return nullptr;
  return [limiter = std::move(limiter), count, lane = std::move(lane), timeout, skippers = std::move(skippers)](
             RequestContext& c, std::function<void()> done) {
    // Every path has to end in done(), which hands the request on; a skipped one leaves no
    // Prepared behind.
    if (c.RefusedAhead() || SkipHandler(c, skippers)) {
      done();
      return;
    }
    auto prepared = std::make_shared<Prepared>();
    // The project is read from the request here and copied, so the check on the lane works without
    // touching the RequestContext.
    lane->Run(
        c.RequestCtx(), timeout,
        [limiter, count, prepared, project = ginx::GetProjectID(c)](const context::Context& ctx) {
          prepared->result = NewLimiter(ctx, *limiter, PerSecond(count), project);
        },
        [&c, prepared, done = std::move(done)](std::exception_ptr failure) {
          prepared->failure = failure;
          // Must come before done(), after which the chain may look for it. The stored pointer
          // type has to match the one the middleware asks GetAs for.
          c.Set(kPrepared, std::shared_ptr<const Prepared>(prepared));
          done();
        });
  };
}

}  // namespace service::web::middleware
