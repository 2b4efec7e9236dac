/*
 * Drives the authority through its public operations with a hand-moved clock, so that expiry and
 * issue times are exact. Tokens come either from GenerateToken or from MakeToken, which can also
 * build headers and signatures the authority would not issue. FailureOf turns a thrown
 * ResponseError into plain values to compare. Two store doubles stand behind the revocation tests:
 * one records what is set, the other keeps a list and counts lookups. The fixture makes a new
 * clock for each test, and the authorities built from it read that same clock.
 */
#include "service/pkg/auth/jwtauth/jwt_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/errors/response_error.h"
#include "service/pkg/auth/errors.h"

namespace service::pkg::auth::jwtauth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The Unix second at which the fake clock starts; expected claims and hand-made payloads are
// computed from it.
constexpr std::int64_t kT0 = 1'760'000'000;
const std::string kKey = "unit-test-signing-key";
const context::Context& Ctx() { return context::Background(); }

// A clock the test moves by hand.
struct FakeClock {
  system_clock::time_point now = system_clock::time_point(seconds(kT0));
  Clock Get() {
    // Captures `this`, so later changes to `now` reach an authority already built. The FakeClock
    // must therefore outlive that authority and stay where it is.
    return [this] { return now; };
  }
};

struct Failure {
  int code = 0;
  int status = 0;
  std::string message;
};

// The ResponseError `fn` throws; none when it returns.
template <class Fn>
std::optional<Failure> FailureOf(Fn&& fn) {
  try {
    fn();
  } catch (const errors::ResponseError& e) {
    return Failure{e.Code, e.StatusCode, e.Message};
  }
  return std::nullopt;
}

// Signs with `method` whatever the header says, which lets a test pair an HS256 header with an
// HS512 signature. Without a method the signature is the fixed text "sig", for headers such as
// RS256 that have no HMAC method.
std::string MakeToken(std::string_view header, std::string_view payload, std::optional<SigningMethod> method,
                      std::string_view key = kKey) {
  std::string text = EncodeSegment(header) + "." + EncodeSegment(payload);
  const std::string signature = method ? Sign(*method, key, text) : std::string("sig");
  return text + "." + EncodeSegment(signature);
}

// Leaves out "nbf", so tokens built from it also show that a missing "nbf" is accepted.
std::string Payload(std::int64_t exp) {
  return R"({"exp":)" + std::to_string(exp) + R"(,"iat":)" + std::to_string(kT0) +
         R"(,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})";
}

// Stands in for the revocation store: remembers what it is told.
class RecordingStore : public Storer {
 public:
  // Mutable because the Storer methods are const, yet the double has to record the calls.
  mutable std::vector<std::pair<std::string, std::chrono::milliseconds>> sets;
  bool revoked = false;
  bool broken = false;

  bool Check(const context::Context&, const std::string&) const override {
    // Comes before `revoked` is looked at, so a broken store fails whatever that flag says.
    if (broken) throw std::runtime_error("connection refused");
    return revoked;
  }
  void Set(const context::Context&, const std::string& token, std::chrono::milliseconds expiration) const override {
    sets.emplace_back(token, expiration);
  }
};

class JWTAuthTest : public ::testing::Test {
 protected:
  std::unique_ptr<JWTAuth> Make(std::vector<Option> extra = {}, std::unique_ptr<Storer> store = nullptr) {
    std::vector<Option> opts{SetSigningKey(kKey), SetClock(clock.Get())};
    // Options are applied in order, so those in `extra` override the key and clock set above.
    opts.insert(opts.end(), extra.begin(), extra.end());
    return New(std::move(store), opts);
  }
  FakeClock clock;
};

TEST_F(JWTAuthTest, IssuesExactlyTheDocumentedClaims) {
  auto auth = Make();
  auto info = auth->GenerateToken(Ctx(), Custom{"project"}, "p1", "u1");
  const std::string token = info->GetAccessToken();
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = token.rfind('.');
  // Whole JSON texts are compared, which pins the order of the fields and the absence of further
  // ones, not just their values.
  EXPECT_EQ(DecodeSegment(token.substr(0, dot1)), R"({"alg":"HS512","typ":"JWT"})");
  const std::string exp = std::to_string(kT0 + 7200);
  EXPECT_EQ(DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"exp":)" + exp + R"(,"iat":)" + std::to_string(kT0) + R"(,"nbf":)" + std::to_string(kT0) +
                R"(,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})");
  EXPECT_EQ(info->GetExpiresAt(), kT0 + 7200);
  EXPECT_EQ(info->GetTokenType(), "Bearer");
  EXPECT_EQ(info->EncodeToJSON(),
            R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_at":)" + exp + "}");

  // The clock has not moved, so the token is read back in the very second it was issued and "nbf"
  // equals the current time.
  const TokenUser user = auth->ParseUserID(Ctx(), token);
  EXPECT_EQ(user.Custom.TokenType, "project");
  EXPECT_EQ(user.ProjectID, "p1");
  EXPECT_EQ(user.UserID, "u1");
}

TEST_F(JWTAuthTest, WithoutUserIdNoSubjectIsWrittenAndTheUserIsEmpty) {
  auto auth = Make({SetSigningMethod(SigningMethod::HS256), SetExpired(60)});
  const std::string token = auth->GenerateToken(Ctx(), Custom{}, "", "")->GetAccessToken();
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = token.rfind('.');
  EXPECT_EQ(DecodeSegment(token.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
  // "sub" is dropped when the user is empty, while an empty "projectId" is still written.
  EXPECT_EQ(DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"exp":)" + std::to_string(kT0 + 60) + R"(,"iat":)" + std::to_string(kT0) + R"(,"nbf":)" +
                std::to_string(kT0) + R"(,"projectId":"","custom":{"tokenType":""}})");
  const TokenUser user = auth->ParseUserID(Ctx(), token);
  EXPECT_EQ(user.UserID, "");
  EXPECT_EQ(user.ProjectID, "");
}

// The token is checked at the fake clock's second, `offset` seconds after issue.
TEST_F(JWTAuthTest, ClaimsAreCheckedAtTheCurrentSecond) {
  struct Case {
    const char* name;
    std::int64_t expired;
    std::chrono::milliseconds offset;
    int code;  // 0: valid
    const char* message;
  };
  const Case cases[] = {
      {"exp is the current second", 10, seconds(10), 0, ""},
      {"late within the exp second", 10, std::chrono::milliseconds(10'999), 0, ""},
      {"one second after exp", 10, seconds(11), 100010005, "token is expired by 1s"},
      {"lifetime 0, same second", 0, seconds(0), 0, ""},
      {"lifetime 0, next second", 0, seconds(1), 100010005, "token is expired by 1s"},
      {"before issue", 10, seconds(-1), 100010001, "token used before issued, token is not valid yet"},
      {"expired and before issue", -5, seconds(-1), 100010001,
       "token is expired by 4s, token used before issued, token is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case moved the clock; without the reset the offsets would add up from case to
    // case.
    clock.now = system_clock::time_point(seconds(kT0));
    auto auth = Make({SetExpired(c.expired)});
    const std::string token = auth->GenerateToken(Ctx(), Custom{"project"}, "p1", "u1")->GetAccessToken();
    // Moved after issuing, so `offset` is the token's age when it is checked.
    clock.now += c.offset;
    const auto failure = FailureOf([&] { auth->ParseUserID(Ctx(), token); });
    if (c.code == 0) {
      // The message is streamed only when the expectation fails, and then `failure` holds a value,
      // so the dereference is valid.
      EXPECT_FALSE(failure) << failure->message;
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->status, 401);
    EXPECT_EQ(failure->message, c.message);
  }
}

TEST_F(JWTAuthTest, OnlyHmacMethodsWithTheKeyAreAccepted) {
  // Expires 100 seconds after the clock's start, so time is not the reason for a refusal unless a
  // case uses a payload of its own.
  const std::string payload = Payload(kT0 + 100);
  struct Case {
    const char* name;
    std::string token;
    int code;  // 0: accepted
    const char* message;
  };
  // Unsupported "alg" values share one message because the default key function refuses them
  // before any signature is looked at. The HMAC rows with a wrong signature get past that step and
  // fail in the comparison. The last row is also expired, yet reports the signature, since claims
  // are checked afterwards.
  const Case cases[] = {
      {"HS256 under configured HS512", MakeToken(R"({"alg":"HS256","typ":"JWT"})", payload, SigningMethod::HS256), 0,
       ""},
      {"HS384 under configured HS512", MakeToken(R"({"alg":"HS384","typ":"JWT"})", payload, SigningMethod::HS384), 0,
       ""},
      {"RS256", MakeToken(R"({"alg":"RS256","typ":"JWT"})", payload, std::nullopt), 100010001,
       "无效令牌或者签名方法"},
      {"none, empty signature", EncodeSegment(R"({"alg":"none","typ":"JWT"})") + "." + EncodeSegment(payload) + ".",
       100010001, "无效令牌或者签名方法"},
      {"lower-case hs256", MakeToken(R"({"alg":"hs256","typ":"JWT"})", payload, SigningMethod::HS256), 100010001,
       "无效令牌或者签名方法"},
      {"no alg", MakeToken(R"({"typ":"JWT"})", payload, SigningMethod::HS256), 100010001, "无效令牌或者签名方法"},
      {"HS256 header, HS512 signature", MakeToken(R"({"alg":"HS256"})", payload, SigningMethod::HS512), 100010001,
       "signature is invalid"},
      {"other key", MakeToken(R"({"alg":"HS512"})", payload, SigningMethod::HS512, "other"), 100010001,
       "signature is invalid"},
      {"two segments", "abc.def", 100010001, "token contains an invalid number of segments"},
      {"four segments", "a.b.c.d", 100010001, "token contains an invalid number of segments"},
      {"bad base64", "a*c." + EncodeSegment(payload) + ".x", 100010001, "illegal base64 data at input byte 1"},
      {"expired and bad signature", MakeToken(R"({"alg":"HS512"})", Payload(kT0 - 5), SigningMethod::HS512, "x"),
       100010001, "signature is invalid"},
  };
  auto auth = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = FailureOf([&] { auth->ParseUserID(Ctx(), c.token); });
    if (c.code == 0) {
      ASSERT_FALSE(failure) << failure->message;
      EXPECT_EQ(auth->ParseUserID(Ctx(), c.token).UserID, "u1");
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->status, 401);
    EXPECT_EQ(failure->message, c.message);
  }
}

TEST_F(JWTAuthTest, ClaimsOfTheWrongKindAreMalformed) {
  auto auth = Make();
  const std::string token =
      MakeToken(R"({"alg":"HS512"})", R"({"exp":"soon","projectId":"p1"})", SigningMethod::HS512);
  const auto failure = FailureOf([&] { auth->ParseUserID(Ctx(), token); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, 100010001);
  // The wording comes from the JSON decoder, so the test asks only that there is some.
  EXPECT_FALSE(failure->message.empty());
}

TEST_F(JWTAuthTest, AKeyFunctionDecidesTheKeyButNeverTheMethod) {
  auto refusing = Make({SetKeyfunc([](const Token&) -> std::string { throw std::runtime_error("unknown kid"); })});
  // Issuing works although the key function refuses everything, because GenerateToken signs with
  // the signing key and never calls that function.
  const std::string token = refusing->GenerateToken(Ctx(), Custom{}, "p1", "u1")->GetAccessToken();
  const auto refused = FailureOf([&] { refusing->ParseUserID(Ctx(), token); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 100010001);
  EXPECT_EQ(refused->message, "unknown kid");

  // Returns a key for any token, so the RS256 token gets past the key step and has to be stopped
  // by Parse's own check for a usable method.
  auto permissive = Make({SetKeyfunc([](const Token&) { return kKey; })});
  const auto rs = FailureOf([&] {
    permissive->ParseUserID(Ctx(), MakeToken(R"({"alg":"RS256"})", Payload(kT0 + 100), std::nullopt));
  });
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->code, 100010001);
  EXPECT_EQ(rs->message, "signing method RS256 is unavailable");
}

TEST_F(JWTAuthTest, EmptyRevokedAndUnaskableTokens) {
  auto store = std::make_unique<RecordingStore>();
  // Taken before ownership moves into the authority; it stays valid as long as `auth` lives.
  RecordingStore& s = *store;
  auto auth = Make({}, std::move(store));
  const std::string token = auth->GenerateToken(Ctx(), Custom{"project"}, "p1", "u1")->GetAccessToken();

  const auto empty = FailureOf([&] { auth->ParseUserID(Ctx(), ""); });
  ASSERT_TRUE(empty);
  // An empty token throws ErrInvalidToken directly, with code 100010002. An unsupported "alg"
  // shows the same message but arrives through parseToken as 100010001.
  EXPECT_EQ(empty->code, 100010002);
  EXPECT_EQ(empty->status, 401);
  EXPECT_EQ(empty->message, "无效令牌或者签名方法");

  s.revoked = true;
  try {
    auth->ParseUserID(Ctx(), token);
    FAIL() << "a revoked token was accepted";
  } catch (const errors::ResponseError& e) {
    // Compares with the error value itself, which FailureOf would have reduced to code and text.
    EXPECT_TRUE(errors::Is(e, ErrInvalidToken));
  }

  s.broken = true;
  const auto broken = FailureOf([&] { auth->ParseUserID(Ctx(), token); });
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->code, 100010003);
  EXPECT_EQ(broken->status, 401);
  EXPECT_EQ(broken->message, "store错误,connection refused");
}

// Remembers revoked tokens one by one and counts the calls it gets.
class RevokedSet : public Storer {
 public:
  mutable std::vector<std::string> revoked;
  bool broken = false;
  mutable int check_calls = 0;
  mutable int check_many_calls = 0;

  bool Check(const context::Context&, const std::string& token) const override {
    ++check_calls;
    return Revoked(token);
  }
  std::vector<bool> CheckMany(const context::Context&, const std::vector<std::string>& tokens) const override {
    // Counted before the lookups, so a call that then throws is counted too.
    ++check_many_calls;
    std::vector<bool> out;
    for (const std::string& t : tokens) out.push_back(Revoked(t));
    return out;
  }
  void Set(const context::Context&, const std::string& token, std::chrono::milliseconds) const override {
    revoked.push_back(token);
  }

 private:
  bool Revoked(const std::string& token) const {
    if (broken) throw std::runtime_error("connection refused");
    return std::find(revoked.begin(), revoked.end(), token) != revoked.end();
  }
};

TEST_F(JWTAuthTest, CheckTokensFailsEachTokenAsParseUserIDWouldWithOneStoreLookup) {
  auto store = std::make_unique<RevokedSet>();
  RevokedSet& s = *store;
  auto auth = Make({}, std::move(store));
  const std::string good = auth->GenerateToken(Ctx(), Custom{"project"}, "p1", "u1")->GetAccessToken();
  // The user must differ from the one above: with the same claims, second and key both tokens
  // would be the same text, and revoking one would revoke the other.
  const std::string revoked = auth->GenerateToken(Ctx(), Custom{"project"}, "p1", "u2")->GetAccessToken();
  auth->DestroyToken(Ctx(), revoked);
  const std::string expired = MakeToken(R"({"alg":"HS512","typ":"JWT"})", Payload(kT0 - 1), SigningMethod::HS512);
  // Three of the six reach the store: `good` twice and `revoked`. The repeated token shows that
  // duplicates keep separate slots, and the failing ones in between show that answers return to
  // the right positions.
  const std::vector<std::string> tokens{good, "", revoked, expired, "not.a.token", good};

  const auto failure_of = [](const errors::Error& e) -> std::optional<Failure> {
    if (!e) return std::nullopt;
    // CheckTokens returns errors instead of throwing them; throwing them again lets both paths be
    // compared as Failure values.
    return FailureOf([&] { errors::Throw(e); });
  };
  const auto compare = [&](const char* when) {
    s.check_calls = s.check_many_calls = 0;
    const std::vector<errors::Error> errors = auth->CheckTokens(Ctx(), tokens);
    // Both counters are read before the loop below, whose ParseUserID calls add to check_calls.
    EXPECT_EQ(s.check_many_calls, 1) << when << ": the lookups were not made in one call";
    EXPECT_EQ(s.check_calls, 0) << when;
    ASSERT_EQ(errors.size(), tokens.size()) << when;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto want = FailureOf([&] { auth->ParseUserID(Ctx(), tokens[i]); });
      const auto got = failure_of(errors[i]);
      ASSERT_EQ(got.has_value(), want.has_value()) << when << ", token " << i;
      if (!want) continue;
      EXPECT_EQ(got->code, want->code) << when << ", token " << i;
      EXPECT_EQ(got->status, want->status) << when << ", token " << i;
      EXPECT_EQ(got->message, want->message) << when << ", token " << i;
    }
  };
  compare("store up");
  s.broken = true;
  // With the store down, the three tokens that would be looked up get the store error, while the
  // empty, expired and malformed ones keep their own.
  compare("store down");
}

TEST_F(JWTAuthTest, RevocationOutlivesTheLastValidSecond) {
  auto store = std::make_unique<RecordingStore>();
  RecordingStore& s = *store;
  auto auth = Make({SetExpired(10)}, std::move(store));
  const std::string token = auth->GenerateToken(Ctx(), Custom{}, "p1", "u1")->GetAccessToken();

  auth->DestroyToken(Ctx(), token);
  clock.now += std::chrono::milliseconds(10'250);  // within the "exp" second
  auth->DestroyToken(Ctx(), token);
  ASSERT_EQ(s.sets.size(), 2u);
  EXPECT_EQ(s.sets[0].first, token);
  // "exp" is kT0 + 10 and validity ends at kT0 + 11, so 11 seconds remain at issue. At 10.25 s,
  // 0.75 s remain and are rounded up to 1.
  EXPECT_EQ(s.sets[0].second, seconds(11));
  EXPECT_EQ(s.sets[1].second, seconds(1));

  // Now 11.25 s after issue, which rounds down to second 11, past "exp". The token is refused as
  // expired and the store is not called, so the count stays at two.
  clock.now += seconds(1);
  const auto expired = FailureOf([&] { auth->DestroyToken(Ctx(), token); });
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->code, 100010005);
  EXPECT_EQ(s.sets.size(), 2u);
}

TEST_F(JWTAuthTest, AnEmptySigningKeyIsRefused) {
  // With no options the key keeps its empty default, so leaving it out is refused just like
  // setting it to "".
  EXPECT_THROW(New(nullptr, {}), std::invalid_argument);
  EXPECT_THROW(New(nullptr, {SetSigningKey("")}), std::invalid_argument);
}

}  // namespace
}  // namespace service::pkg::auth::jwtauth
