// The token authority against a real Redis: issuing through NewAuth as the
// wiring does, and revocation keys with their expiry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "service/config/config.h"
#include "service/errors/response_error.h"
#include "service/json/json.h"
#include "service/init/auther/auther.h"
#include "service/pkg/auth/errors.h"
#include "service/pkg/auth/jwtauth/jwt_auth.h"
#include "service/pkg/auth/jwtauth/redisx/store.h"
#include "service/redisdb/client.h"
#include "tests/support/require.h"

namespace {

namespace auth = service::pkg::auth;
namespace jwtauth = service::pkg::auth::jwtauth;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Tokens are issued, parsed and destroyed by an authority whose revocations land in Redis, and the
// tests read those keys back through the same client. The NewAuth tests build the authority from a
// config section and run on the real clock, so they check times as differences or ranges; the
// fixture tests assemble it from its options with a clock they move by hand. Each test that stores
// keys uses a prefix of its own, so one test's revocations never answer another. The client is
// declared before the authority or store that is handed *cli, and so is destroyed after it.
const service::context::Context& Ctx() { return service::context::Background(); }

std::unique_ptr<service::redisdb::Client> Connect(const tests::support::ServerInfo& server) {
  service::redisdb::Redis config;
  config.Addrs = {server.Address()};
  return service::redisdb::NewRedisDB(config);
}

// Expired is in seconds: 7200 comes back below as ExpiresAt - IssuedAt and as a PTTL of about
// 7,200,000 ms. The prefix is put before the token as it stands, so it must bring its own closing
// colon.
service::config::JWTAuth Section(std::string method, std::string prefix) {
  service::config::JWTAuth c;
  c.SigningMethod = std::move(method);
  c.SigningKey = "integration-signing-key";
  c.Expired = 7200;
  c.RedisPrefix = std::move(prefix);
  return c;
}

// The header and payload of a token, decoded.
std::string Part(const std::string& token, int index) {
  // The first dot ends the header and the last one starts the signature. For "aa.bbb.c" they are
  // at 2 and 6, so index 1 takes substr(3, 6 - 2 - 1), which is "bbb". Any index but 0 gives the
  // payload.
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = token.rfind('.');
  return jwtauth::DecodeSegment(index == 0 ? token.substr(0, dot1) : token.substr(dot1 + 1, dot2 - dot1 - 1));
}

// Gives 0 when fn throws nothing, so a token that is accepted cannot match an expected code. Other
// exception types pass through and fail the test.
int CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const service::errors::ResponseError& e) {
    return e.Code;
  }
  return 0;
}

TEST(NewAuth, ChoosesTheMethodAsWrittenAndSignsWithTheSection) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  auto cli = Connect(redis);
  struct Case {
    const char* configured;
    const char* alg;
  };
  // The match is exact, case included: "hs256", the empty text and "RS256" all end up as HS512
  // instead of failing.
  for (const Case c : {Case{"HS256", "HS256"}, Case{"HS384", "HS384"}, Case{"HS512", "HS512"},
                       Case{"hs256", "HS512"}, Case{"", "HS512"}, Case{"RS256", "HS512"}}) {
    SCOPED_TRACE(c.configured);
    auto authority = service::init::auther::NewAuth(*cli, Section(c.configured, "auth-test:method:"));
    auto info = authority->GenerateToken(Ctx(), auth::Custom{"project"}, "p1", "u1");
    // Compared as text, which fixes the order of the members and the absence of spaces as well as
    // the algorithm.
    EXPECT_EQ(Part(info->GetAccessToken(), 0), std::string(R"({"alg":")") + c.alg + R"(","typ":"JWT"})");
    jwtauth::CustomClaims claims;
    service::json::Unmarshal(Part(info->GetAccessToken(), 1), claims);
    EXPECT_EQ(claims.ExpiresAt - claims.IssuedAt, 7200);
    EXPECT_EQ(info->GetExpiresAt(), claims.ExpiresAt);
    EXPECT_EQ(info->GetTokenType(), "Bearer");
    EXPECT_EQ(authority->ParseUserID(Ctx(), info->GetAccessToken()).UserID, "u1");
  }
}

TEST(NewAuth, AnEmptySigningKeyStopsStartUp) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  auto cli = Connect(redis);
  service::config::JWTAuth c = Section("HS512", "auth-test:empty:");
  c.SigningKey.clear();
  EXPECT_THROW(service::init::auther::NewAuth(*cli, c), std::invalid_argument);
}

TEST(NewAuth, ADestroyedTokenIsRefused) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  auto cli = Connect(redis);
  auto authority = service::init::auther::NewAuth(*cli, Section("HS512", "auth-test:destroy:"));
  const std::string token = authority->GenerateToken(Ctx(), auth::Custom{"project"}, "p1", "u1")->GetAccessToken();
  // Parsed once while still valid, so the refusal below can only come from the revocation.
  EXPECT_EQ(authority->ParseUserID(Ctx(), token).ProjectID, "p1");
  authority->DestroyToken(Ctx(), token);
  try {
    authority->ParseUserID(Ctx(), token);
    FAIL() << "a destroyed token was accepted";
  } catch (const service::errors::ResponseError& e) {
    EXPECT_TRUE(service::errors::Is(e, auth::ErrInvalidToken));
  }
  EXPECT_EQ(cli->Get(Ctx(), "auth-test:destroy:" + token), "1");
  // PTTL answers in milliseconds, and with -1 for a key that has no expiry, so the lower bound
  // also rules out a revocation kept forever. The upper bound is 7200 s plus one, because the key
  // covers the whole "exp" second; the lower one leaves about ten seconds for a slow run.
  const auto pttl = cli->Do(Ctx(), {"PTTL", "auth-test:destroy:" + token}).integer;
  EXPECT_GT(pttl, 7'190'000);
  EXPECT_LE(pttl, 7'201'000);
}

// The authority on a clock of the test's own, so expiry needs no waiting.
class RevocationTest : public ::testing::Test {
 protected:
  // The clock captures the fixture, so moving now moves the authority's time at its next call.
  // Redis keeps real time and does not age its keys with it.
  std::unique_ptr<jwtauth::JWTAuth> Make(service::redisdb::Client& cli, std::int64_t expired,
                                         const std::string& prefix) {
    return jwtauth::New(jwtauth::redisx::NewStore(cli, prefix),
                        {jwtauth::SetSigningKey("integration-signing-key"), jwtauth::SetExpired(expired),
                         jwtauth::SetClock([this] { return now; })});
  }
  system_clock::time_point now = system_clock::time_point(seconds(1'760'000'000));
};

TEST_F(RevocationTest, RefusedUntilExpiryThenExpired) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  auto cli = Connect(redis);
  const std::string prefix = "auth-test:until-expiry:";
  auto authority = Make(*cli, 5, prefix);
  const std::string token = authority->GenerateToken(Ctx(), auth::Custom{"project"}, "p1", "u1")->GetAccessToken();
  authority->DestroyToken(Ctx(), token);
  EXPECT_EQ(cli->Get(Ctx(), prefix + token), "1");
  const auto pttl = cli->Do(Ctx(), {"PTTL", prefix + token}).integer;
  // Issued and destroyed at the same now, the token has 5 s to "exp" and stays valid through that
  // second, so its key gets up to 6,000 ms.
  EXPECT_GT(pttl, 5'000);  // through the whole "exp" second
  EXPECT_LE(pttl, 6'000);

  now += seconds(5);  // the "exp" second itself
  EXPECT_EQ(CodeOf([&] { authority->ParseUserID(Ctx(), token); }), 100010002);
  now += seconds(1);
  // Hardly any real time has passed, so the key is still in Redis; the other code shows that
  // expiry wins over revocation.
  EXPECT_EQ(CodeOf([&] { authority->ParseUserID(Ctx(), token); }), 100010005);
}

TEST_F(RevocationTest, ATokenInItsLastSecondStillGetsAnExpiry) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  auto cli = Connect(redis);
  const std::string prefix = "auth-test:last-second:";
  // With a lifetime of 0, "exp" is the second of issue. At 900 ms the token has 100 ms left, which
  // cut to whole seconds would be no expiry time at all. The bounds below accept the remainder as
  // it is or rounded up to a second.
  auto authority = Make(*cli, 0, prefix);
  const std::string token = authority->GenerateToken(Ctx(), auth::Custom{}, "p1", "u1")->GetAccessToken();
  now += milliseconds(900);
  authority->DestroyToken(Ctx(), token);
  EXPECT_EQ(cli->Get(Ctx(), prefix + token), "1");
  const auto pttl = cli->Do(Ctx(), {"PTTL", prefix + token}).integer;
  EXPECT_GT(pttl, 0) << "the revocation must expire";
  EXPECT_LE(pttl, 1'000);
  EXPECT_EQ(CodeOf([&] { authority->ParseUserID(Ctx(), token); }), 100010002);
}

TEST(Store, ChecksSetsAndDeletesThePrefixedKey) {
  VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
  auto cli = Connect(redis);
  auto store = jwtauth::redisx::NewStore(*cli, "auth-test:store:");
  const std::string token = "a.b.c";
  // Removes a key that an earlier run on the same server may have left within its 30 s.
  cli->Del(Ctx(), {"auth-test:store:" + token});
  EXPECT_FALSE(store->Check(Ctx(), token));
  store->Set(Ctx(), token, seconds(30));
  EXPECT_TRUE(store->Check(Ctx(), token));
  EXPECT_EQ(cli->Get(Ctx(), "auth-test:store:a.b.c"), "1");
  EXPECT_TRUE(store->Delete(Ctx(), token));
  // Deleting an absent key is no error; the result only tells whether there was one.
  EXPECT_FALSE(store->Delete(Ctx(), token));
  EXPECT_FALSE(store->Check(Ctx(), token));
}

}  // namespace
