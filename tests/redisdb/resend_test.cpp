// A reply lost after the server ran the command: the pool sends again on a
// new connection only what may run twice, and the rate limiter answers a
// request sent again as it did the first time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/web/middleware/redis_rate.h"
#include "tests/redisdb/helpers.h"
#include "tests/support/require.h"
#include "tests/support/tcp_proxy.h"

namespace redisdb_test {
namespace {

using service::context::Background;

TEST(ResendTest, ARequestWhoseReplyIsLostIsCountedOnce) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  support::TcpProxy proxy(server.host, server.port);
  redisdb::Redis config;
  config.Addrs = {"127.0.0.1:" + std::to_string(proxy.Port())};
  service::web::middleware::RedisLimiter limiter(redisdb::NewRing(true, 0, config));
  // Five a minute: however slow the machine, none comes back in the test's time.
  const service::web::middleware::Limit limit{5, 5, std::chrono::minutes(1)};
  const std::string key = Unique("resend-rate");
  limiter.Allow(Background(), Unique("resend-warm"), limit, 1);  // a pooled connection, the script known
  proxy.CutAnswer(key, 1);
  int admitted = 0;
  for (int i = 0; i < 5; ++i) admitted += static_cast<int>(limiter.Allow(Background(), key, limit, 1).Allowed);
  EXPECT_EQ(proxy.Cuts(), 1) << "no reply was lost";
  EXPECT_EQ(admitted, 5) << "the request whose reply was lost was counted twice";
  // What lets it recognise the resend is one key beside the limit's, not
  // one key per request.
  auto direct = redisdb::NewRedisDB(Section("", {server.Address()}));
  const redisdb::Reply keys = direct->Do(Background(), {"KEYS", "rate:" + key + "*"});
  EXPECT_LE(keys.elements.size(), 2u) << "keys left by 5 requests";
  direct->Del(Background(), {"rate:" + key, "rate:" + key + ":admitted"});
}

TEST(ResendTest, ACommandThatMayNotRunTwiceIsNotSentAgain) {
  VESPRIN_REQUIRE_SERVER(server, support::Redis);
  support::TcpProxy proxy(server.host, server.port);
  auto client = redisdb::NewRedisDB(Section("", {"127.0.0.1:" + std::to_string(proxy.Port())}));
  auto direct = redisdb::NewRedisDB(Section("", {server.Address()}));
  const std::string counter = Unique("resend-incr");
  const std::string plain = Unique("resend-set");
  client->Ping(Background());  // a pooled connection
  proxy.CutAnswer(counter, 1);
  EXPECT_ANY_THROW(client->Do(Background(), {"INCR", counter})) << "an increment was sent again";
  EXPECT_EQ(direct->Get(Background(), counter), "1");
  // A write that leaves the same state is sent again, and answers.
  client->Ping(Background());
  proxy.CutAnswer(plain, 1);
  EXPECT_EQ(client->Set(Background(), plain, "v", redisdb::Duration::zero()), "OK");
  EXPECT_EQ(proxy.Cuts(), 2);
  EXPECT_EQ(direct->Get(Background(), plain), "v");
  direct->Del(Background(), {counter, plain});
}

}  // namespace
}  // namespace redisdb_test
