// The rate limiter's store over the Redis ring: the cell rate algorithm runs
// as one server-side script per request, keyed "rate:<key>".
#pragma once

#include <memory>
#include <utility>

#include "service/redisdb/client.h"
#include "service/web/middleware/rate_limit.h"

namespace service::web::middleware {

class RedisLimiter final : public Limiter {
 public:
  // The limiter keeps the ring open while any middleware holds it.
  explicit RedisLimiter(std::shared_ptr<redisdb::Ring> ring) : ring_(std::move(ring)) {}
  LimitResult Allow(const context::Context& ctx, const std::string& key, const Limit& limit,
                    std::int64_t cost) override;

 private:
  std::shared_ptr<redisdb::Ring> ring_;
};

}  // namespace service::web::middleware
