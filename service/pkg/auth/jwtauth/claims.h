// The payload of an access token and its registered-claim checks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "service/json/record.h"
#include "service/pkg/auth/auther.h"

namespace service::pkg::auth::jwtauth {

// Why a token failed: a set of the flags below and the text to show.
class ValidationError : public std::runtime_error {
 public:
  enum Flag : unsigned {
    kMalformed = 1u << 0,         // not a token at all
    kUnverifiable = 1u << 1,      // no key or no usable signing method
    kSignatureInvalid = 1u << 2,  // the signature does not match
    kAudience = 1u << 3,
    kExpired = 1u << 4,
    kIssuedAt = 1u << 5,
    kIssuer = 1u << 6,
    kNotValidYet = 1u << 7,
  };

  ValidationError(const std::string& text, unsigned errors) : std::runtime_error(text), Errors(errors) {}

  unsigned Errors;
};

// Registered claims first, each left out when empty or zero, then the
// platform's own two, always written.
struct CustomClaims {
  std::string Audience;       // "aud"
  std::int64_t ExpiresAt = 0;  // "exp", Unix seconds
  std::string Id;             // "jti"
  std::int64_t IssuedAt = 0;   // "iat", Unix seconds
  std::string Issuer;         // "iss"
  std::int64_t NotBefore = 0;  // "nbf", Unix seconds
  std::string Subject;        // "sub": the user id
  std::string ProjectID;
  auth::Custom Custom;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(
        JSON_FIELD(CustomClaims, Audience, "aud", kOmitEmpty), JSON_FIELD(CustomClaims, ExpiresAt, "exp", kOmitEmpty),
        JSON_FIELD(CustomClaims, Id, "jti", kOmitEmpty), JSON_FIELD(CustomClaims, IssuedAt, "iat", kOmitEmpty),
        JSON_FIELD(CustomClaims, Issuer, "iss", kOmitEmpty), JSON_FIELD(CustomClaims, NotBefore, "nbf", kOmitEmpty),
        JSON_FIELD(CustomClaims, Subject, "sub", kOmitEmpty), JSON_FIELD(CustomClaims, ProjectID, "projectId"),
        JSON_FIELD(CustomClaims, Custom, "custom"));
  }

  // Checks "exp", "iat" and "nbf" at the Unix second `now`; an absent (zero)
  // claim is not tested. Throws ValidationError naming every failure.
  void Valid(std::int64_t now) const;

  // An absent claim passes unless `required`. Texts compare in constant time.
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  bool VerifyExpiresAt(std::int64_t now, bool required) const;
  bool VerifyIssuedAt(std::int64_t now, bool required) const;
  bool VerifyNotBefore(std::int64_t now, bool required) const;
};

}  // namespace service::pkg::auth::jwtauth
