// The token the authority hands out.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"
#include "service/pkg/auth/auther.h"

namespace service::pkg::auth::jwtauth {

// Filled by GenerateToken once signing has succeeded, then handed out as a TokenInfo, so callers
// read it through the virtual getters.
struct tokenInfo : TokenInfo {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresAt = 0;  // Unix seconds

  // These names are what clients see, and the tuple's order is the order in the JSON text;
  // changing either changes the reply.
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(tokenInfo, AccessToken, "access_token"),
                           JSON_FIELD(tokenInfo, TokenType, "token_type"),
                           JSON_FIELD(tokenInfo, ExpiresAt, "expires_at"));
  }

  std::string EncodeToJSON() const override;
  std::string GetAccessToken() const override { return AccessToken; }
  std::int64_t GetExpiresAt() const override { return ExpiresAt; }
  std::string GetTokenType() const override { return TokenType; }
};

}  // namespace service::pkg::auth::jwtauth
