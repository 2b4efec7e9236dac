// The token authority: issues, verifies and revokes access tokens.
//
// One authority is built at start-up and shared by every request and
// connection task; implementations keep no mutable state, so all operations
// are safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace service::pkg::auth {

// The kind of a token: "quelt" (tenant-management tokens) or "project".
using TokenType = std::string;

struct Custom {
  auth::TokenType TokenType;

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Custom, TokenType, "tokenType")); }
  friend bool operator==(const Custom&, const Custom&) = default;
};

// An issued token.
class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token":...,"token_type":...,"expires_at":...}
  virtual std::string EncodeToJSON() const = 0;
  // The signed token text.
  virtual std::string GetAccessToken() const = 0;
  // The token's "exp" (Unix seconds).
  virtual std::int64_t GetExpiresAt() const = 0;
  // The authority's token type ("Bearer").
  virtual std::string GetTokenType() const = 0;
};

// Who a token speaks for.
struct TokenUser {
  auth::Custom Custom;
  std::string ProjectID;
  std::string UserID;  // "sub"; empty when the token names no user
};

// Failures are thrown as errors::ResponseError (status 401).
//
// The operations have bodies only so that the wiring's placeholder and test
// doubles, which predate them, keep compiling; every real authority overrides
// all three.
class Auther {
 public:
  virtual ~Auther() = default;

  // Revokes a valid token until it expires.
  virtual void DestroyToken(const context::Context& ctx, const std::string& token) const;
  virtual std::unique_ptr<TokenInfo> GenerateToken(const context::Context& ctx, const auth::Custom& custom,
                                                   const std::string& project_id,
                                                   const std::string& user_id) const;
  // The user of a valid, unrevoked token.
  virtual TokenUser ParseUserID(const context::Context& ctx, const std::string& token) const;
  // ParseUserID of each token, for callers that check many at once: element i
  // is what ParseUserID(ctx, tokens[i]) would throw, or null when the token is
  // valid and unrevoked. An authority may ask its revocation store about all
  // of them in one round trip. The base calls ParseUserID once per token.
  virtual std::vector<errors::Error> CheckTokens(const context::Context& ctx,
                                                 const std::vector<std::string>& tokens) const;
};

}  // namespace service::pkg::auth
