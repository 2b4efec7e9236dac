#include "service/web/middleware/redis_rate.h"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace service::web::middleware {

namespace {

// Times are seconds since a recent epoch, so that microseconds survive in a
// double and in Lua's 14-digit number texts. The theoretical arrival time
// (TAT) is stored; a request is admitted when the new TAT lies no more than
// the burst ahead of now. KEYS[2], a sorted set beside it, holds the tokens
// (ARGV[5]) of the requests admitted in the last 10 s, scored by when: a run
// sent again after its reply was lost (service/redisdb's resend) finds its
// token there and is answered as admitted, counting nothing. The set holds
// no more than the limit admits in 10 s, and the script trims it itself.
const redisdb::Script& GcraScript() {
  static const redisdb::Script script(R"lua(
redis.replicate_commands()
local key = KEYS[1]
local admitted = KEYS[2]
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])
local token = ARGV[5]
local interval = period / rate
local increment = interval * cost
local burst_offset = interval * burst
local t = redis.call("TIME")
local now = (tonumber(t[1]) - 1600000000) + tonumber(t[2]) / 1000000
local tat = tonumber(redis.call("GET", key) or "")
if not tat or tat < now then tat = now end
redis.call("ZREMRANGEBYSCORE", admitted, "-inf", tostring(now - 10))
if redis.call("ZSCORE", admitted, token) then
  local left = math.floor((now - (tat - burst_offset)) / interval + 1e-6)
  if left < 0 then left = 0 end
  return {cost, left, "-1", tostring(tat - now)}
end
local new_tat = tat + increment
local diff = now - (new_tat - burst_offset)
if diff < 0 then
  return {0, 0, tostring(-diff), tostring(tat - now)}
end
local remaining = math.floor(diff / interval + 1e-6)
local reset_after = new_tat - now
redis.call("SET", key, tostring(new_tat), "PX", math.ceil(reset_after * 1000))
redis.call("ZADD", admitted, tostring(now), token)
redis.call("PEXPIRE", admitted, 10000)
return {cost, remaining, "-1", tostring(reset_after)}
)lua");
  return script;
}

std::chrono::milliseconds Millis(const std::string& seconds, bool round_up) {
  const double ms = std::stod(seconds) * 1000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(round_up ? std::ceil(ms) : std::floor(ms)));
}

// A name no other request of any instance has.
std::string RequestToken() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(random()) + "-" + std::to_string(random());
}

}  // namespace

LimitResult RedisLimiter::Allow(const context::Context& ctx, const std::string& key, const Limit& limit,
                                std::int64_t cost) {
  if (limit.Rate <= 0) throw std::invalid_argument("rate limit: rate must be positive");
  const double period = static_cast<double>(limit.Period.count()) / 1000.0;
  const redisdb::Reply reply =
      ring_->Run(ctx, GcraScript(), {"rate:" + key, "rate:" + key + ":admitted"},
                {std::to_string(limit.Burst), std::to_string(limit.Rate), std::to_string(period), std::to_string(cost),
                 RequestToken()});
  if (reply.kind != redisdb::Reply::Kind::Array || reply.elements.size() != 4) {
    throw std::runtime_error("rate limit: unexpected reply of the limiter script");
  }
  LimitResult result;
  result.Allowed = reply.elements[0].integer;
  result.Remaining = reply.elements[1].integer;
  const std::string& retry = reply.elements[2].text;
  result.RetryAfter = retry == "-1" ? std::chrono::milliseconds(-1) : Millis(retry, true);
  result.ResetAfter = Millis(reply.elements[3].text, true);
  return result;
}

}  // namespace service::web::middleware
