/*
 * Drives the token middleware through a real engine with a JWT authority whose revocation store is
 * a Redis server. The fixture's Run sends one GET through the middleware to a handler that records
 * what it saw, and leaves the reply in reply_ for the test to inspect. An empty result from Run
 * therefore means that the chain ended before the handler. The last test builds its own server,
 * authority and engine, because it freezes the store.
 */
#include "service/web/middleware/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/pkg/auth/errors.h"
#include "service/pkg/auth/jwtauth/jwt_auth.h"
#include "service/pkg/auth/jwtauth/redisx/store.h"
#include "service/redisdb/client.h"
#include "service/web/engine/engine.h"
#include "service/web/ginx/ginx.h"
#include "tests/support/frozen.h"
#include "tests/support/require.h"
#include "tests/support/servers.h"

namespace service::web::middleware {
namespace {

namespace auth = pkg::auth;
namespace jwtauth = pkg::auth::jwtauth;

const std::string kKey = "middleware-signing-key";
const context::Context& Ctx() { return context::Background(); }

// What the handler after the middleware saw; none when it did not run.
struct Seen {
  // The header as the handler got it, and below it the token that ginx::GetToken finds in the same
  // request; the two differ when the token came in the query.
  std::string authorization;
  std::string token;
};

// The real authority with its Redis store, behind the middleware on one route.
class TokenMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESPRIN_REQUIRE_SERVER(redis, tests::support::Redis);
    redisdb::Redis config;
    config.Addrs = {redis.Address()};
    cli_ = redisdb::NewRedisDB(config);
    authority_ = Authority(7200);
  }

  // Authorities made here share the key and the revocation prefix, so one accepts the signature of
  // another's tokens. A negative lifetime, as in Authority(-5), gives a token that has already
  // expired when it is issued.
  std::unique_ptr<jwtauth::JWTAuth> Authority(std::int64_t expired) {
    return jwtauth::New(jwtauth::redisx::NewStore(*cli_, "middleware-test:revoked:"),
                        {jwtauth::SetSigningKey(kKey), jwtauth::SetExpired(expired)});
  }

  std::string Token(const std::string& type, const std::string& project, const std::string& user) {
    return authority_->GenerateToken(Ctx(), auth::Custom{type}, project, user)->GetAccessToken();
  }

  // Runs one GET of `target` through the middleware and a recording handler.
  std::optional<Seen> Run(const std::string& target, engine::Headers headers, std::vector<SkipperFunc> skippers = {}) {
    // A fresh engine for each run, so that middleware and routes do not pile up between the cases
    // of one test.
    engine::Engine e;
    e.Use(TokenMiddleware(*authority_, "root", std::move(skippers)));
    std::optional<Seen> seen;
    e.GET("/core/items",
          [&](engine::RequestContext& c) { seen = Seen{c.GetHeader("Authorization"), ginx::GetToken(c)}; });
    // Replaces the reply of the previous run, so a test must look at reply_ before it calls Run
    // again.
    reply_ = std::make_unique<engine::RequestContext>("GET", target, std::move(headers));
    e.HandleContext(*reply_);
    return seen;
  }

  nlohmann::json ReplyBody() const { return nlohmann::json::parse(reply_->ResponseBody()); }

  // Declared before authority_, whose store was built on this client: members are destroyed in
  // reverse order, so the authority goes first.
  std::unique_ptr<redisdb::Client> cli_;
  std::unique_ptr<jwtauth::JWTAuth> authority_;
  std::unique_ptr<engine::RequestContext> reply_;
};

// A project token in the query leaves the Authorization header empty, since the middleware
// rewrites that header for quelt tokens alone. The Basic header counts as no token and also
// arrives as it was sent.
TEST_F(TokenMiddlewareTest, RequestsWithoutATokenOrWithAProjectTokenPassUntouched) {
  const std::string project_token = Token("project", "p1", "u1");
  struct Case {
    const char* name;
    std::string target;
    engine::Headers headers;
    std::string authorization;
  };
  const std::vector<Case> cases{
      {"no token", "/core/items", {}, ""},
      {"another scheme", "/core/items", {{"Authorization", "Basic dTpw"}}, "Basic dTpw"},
      {"project token", "/core/items", {{"Authorization", "Bearer " + project_token}}, "Bearer " + project_token},
      {"project token in the query", "/core/items?token=" + project_token, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = Run(c.target, c.headers);
    ASSERT_TRUE(seen) << reply_->ResponseBody();
    EXPECT_EQ(seen->authorization, c.authorization);
    EXPECT_EQ(reply_->StatusCode(), 200);
  }
}

TEST_F(TokenMiddlewareTest, AQueltTokenBecomesAProjectTokenOfTheRootUser) {
  // The project and user inside this token must not show up in the new one: the project comes from
  // the request, p9, p8 or default, and the user is the root name that Run gives the middleware.
  const std::string quelt = Token("quelt", "token-project", "tenant-user");
  struct Case {
    const char* name;
    std::string target;
    engine::Headers headers;
    std::string project;
  };
  const std::vector<Case> cases{
      {"header names the project", "/core/items",
       {{"Authorization", "Bearer " + quelt}, {"x-request-project", "p9"}}, "p9"},
      {"query names the project", "/core/items?x-request-project=p8", {{"Authorization", "Bearer " + quelt}}, "p8"},
      {"no project", "/core/items", {{"Authorization", "Bearer " + quelt}}, "default"},
      {"token in the query", "/core/items?token=Bearer%20" + quelt, {}, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = Run(c.target, c.headers);
    ASSERT_TRUE(seen) << reply_->ResponseBody();
    ASSERT_TRUE(seen->authorization.starts_with("Bearer ")) << seen->authorization;
    // Holds for the query case too: once the header is rewritten, GetToken returns the exchanged
    // token although the old one is still in the query.
    EXPECT_EQ(seen->authorization, "Bearer " + seen->token);
    EXPECT_NE(seen->token, quelt);
    // Parsing the new token with the same authority shows that it is a valid one and not just a
    // different text.
    const auth::TokenUser user = authority_->ParseUserID(Ctx(), seen->token);
    EXPECT_EQ(user.Custom.TokenType, "project");
    EXPECT_EQ(user.ProjectID, c.project);
    EXPECT_EQ(user.UserID, "root");
  }
}

TEST_F(TokenMiddlewareTest, ARefusedTokenIsAnsweredAndEndsTheChain) {
  const std::string revoked = Token("project", "p1", "u1");
  authority_->DestroyToken(Ctx(), revoked);
  // Signed with the same key as the others, so the expiry is the reason for the refusal and not
  // the signature.
  const std::string expired = Authority(-5)->GenerateToken(Ctx(), auth::Custom{"quelt"}, "p1", "u1")->GetAccessToken();
  struct Case {
    const char* name;
    std::string token;
    int code;
  };
  const std::vector<Case> cases{
      {"malformed", "not-a-token", 100010001},
      {"revoked", revoked, 100010002},
      {"expired", expired, 100010005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = Run("/core/items", {{"Authorization", "Bearer " + c.token}});
    // The status is 401 in the three cases; the code in the body tells them apart.
    EXPECT_FALSE(seen);
    EXPECT_EQ(reply_->StatusCode(), 401);
    const nlohmann::json body = ReplyBody();
    EXPECT_EQ(body.at("code"), c.code);
    EXPECT_FALSE(body.at("message").get<std::string>().empty());
  }
}

TEST_F(TokenMiddlewareTest, ASkippedRequestIsNotChecked) {
  // The path /core/items does not begin with /other, so the skipper returns true and a malformed
  // token reaches the handler.
  const auto seen = Run("/core/items", {{"Authorization", "Bearer not-a-token"}},
                        {AllowPathPrefixNoSkipper({"/other"})});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->authorization, "Bearer not-a-token");
  EXPECT_EQ(reply_->StatusCode(), 200);
}

// A revocation store that does not answer (every process of it stopped):
// with a timeout the request is refused within it, as when the store cannot
// be reached, not after the store's own read time-out.
TEST_F(TokenMiddlewareTest, AFrozenStoreRefusesTheRequestWithinTheTimeout) {
  // A server of this test's own, since the other tests need theirs to keep answering.
  VESPRIN_OWN_SERVER(own, "redis");
  redisdb::Redis config;
  config.Addrs = {own->Info().Address()};
  auto cli = redisdb::NewRedisDB(config);
  auto authority =
      jwtauth::New(jwtauth::redisx::NewStore(*cli, "middleware-test:revoked:"), {jwtauth::SetSigningKey(kKey)});
  const std::string token = authority->GenerateToken(Ctx(), auth::Custom{"project"}, "p1", "u1")->GetAccessToken();
  (void)authority->ParseUserID(Ctx(), token);  // the store answers before the freeze

  engine::Engine e;
  e.Use(TokenMiddleware(*authority, "root", {}, std::chrono::milliseconds(300)));
  bool reached = false;
  e.GET("/core/items", [&](engine::RequestContext&) { reached = true; });
  engine::RequestContext c("GET", "/core/items", {{"Authorization", "Bearer " + token}});
  // Frozen after the token was issued and checked once, so the connection and the token are known
  // to work and the silence of the store is what fails the request.
  tests::support::Frozen frozen(own->Pid());
  const auto start = std::chrono::steady_clock::now();
  e.HandleContext(c);
  // The limit is ten times the 300 ms timeout, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the check waited past its timeout";
  EXPECT_FALSE(reached);
  EXPECT_EQ(c.StatusCode(), 401);
  EXPECT_EQ(nlohmann::json::parse(c.ResponseBody()).at("code"), auth::kStoreUnavailable) << c.ResponseBody();
}

}  // namespace
}  // namespace service::web::middleware
