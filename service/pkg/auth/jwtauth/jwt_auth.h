// JWTAuth: the token authority over HMAC-signed JSON Web Tokens, with an
// optional revocation store.
//
// Built once at start-up; its options never change afterwards and it keeps no
// other state, so every operation may run on any thread at once. The store is
// owned by the authority and must itself be safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/pkg/auth/auther.h"
#include "service/pkg/auth/jwtauth/claims.h"
#include "service/pkg/auth/jwtauth/jws.h"
#include "service/pkg/auth/storer.h"

namespace service::pkg::auth::jwtauth {

// A token that has been decoded but not yet verified.
struct Token {
  std::string Raw;
  std::string Alg;                      // the header's "alg", as written
  std::optional<SigningMethod> Method;  // none unless Alg names an HMAC method
  CustomClaims Claims;
};

// Given a decoded token, the key to verify it with; throws to refuse it.
using Keyfunc = std::function<std::string(const Token&)>;

// The current time; tests drive their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct options {
  SigningMethod signingMethod = SigningMethod::HS512;
  std::string signingKey;  // no built-in value: a deployment setting
  Keyfunc keyfunc;         // none: HMAC tokens get signingKey, others are refused
  std::int64_t expired = 7200;  // token lifetime in seconds
  std::string tokenType = "Bearer";
  Clock now;  // none: the system clock
};

using Option = std::function<void(options&)>;

Option SetSigningMethod(SigningMethod method);
Option SetSigningKey(std::string key);
Option SetKeyfunc(Keyfunc keyfunc);
Option SetExpired(std::int64_t seconds);
Option SetClock(Clock now);

class JWTAuth final : public Auther {
 public:
  // Throws std::invalid_argument when the signing key is empty: a token signed
  // with an empty key could be forged by anyone.
  JWTAuth(std::unique_ptr<Storer> store, options opts);

  void DestroyToken(const context::Context& ctx, const std::string& token) const override;
  std::unique_ptr<TokenInfo> GenerateToken(const context::Context& ctx, const auth::Custom& custom,
                                           const std::string& project_id,
                                           const std::string& user_id) const override;
  TokenUser ParseUserID(const context::Context& ctx, const std::string& token) const override;
  // The revocation lookups of all tokens that pass the other checks in one
  // call of the store's CheckMany.
  std::vector<errors::Error> CheckTokens(const context::Context& ctx,
                                              const std::vector<std::string>& tokens) const override;

 private:
  std::chrono::system_clock::time_point Now() const;
  // The verified claims; throws the authority's ResponseError otherwise.
  CustomClaims parseToken(const std::string& text) const;

  options opts_;
  std::unique_ptr<Storer> store_;
};

// The defaults, then `opts` applied in order. `store` may be none: nothing is
// revoked then.
std::unique_ptr<JWTAuth> New(std::unique_ptr<Storer> store, const std::vector<Option>& opts);

}  // namespace service::pkg::auth::jwtauth
