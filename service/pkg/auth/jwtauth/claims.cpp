/*
 * Tests a token's claims against a time or an expected text supplied by the caller. Valid covers
 * only the three time claims and treats each as optional; audience and issuer have to be checked
 * by separate calls.
 */
#include "service/pkg/auth/jwtauth/claims.h"

#include <openssl/crypto.h>

#include "service/fmtx/fmtx.h"

namespace service::pkg::auth::jwtauth {

namespace {

// Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
bool VerifyText(std::string_view claim, std::string_view cmp, bool required) {
  if (claim.empty()) return !required;
  return claim.size() == cmp.size() && CRYPTO_memcmp(claim.data(), cmp.data(), claim.size()) == 0;
}

}  // namespace

void CustomClaims::Valid(std::int64_t now) const {
  unsigned errors = 0;
  std::string text;
  // Collects failures instead of stopping at the first: with now 1000, ExpiresAt 990 and NotBefore
  // 1010 the error reads "token is expired by 10s, token is not valid yet" and carries both flags.
  const auto fail = [&](unsigned flag, const std::string& why) {
    errors |= flag;
    if (!text.empty()) text += ", ";
    text += why;
  };
  if (!VerifyExpiresAt(now, false)) {
    fail(ValidationError::kExpired, fmtx::Sprintf("token is expired by %ds", now - ExpiresAt));
  }
  if (!VerifyIssuedAt(now, false)) fail(ValidationError::kIssuedAt, "token used before issued");
  if (!VerifyNotBefore(now, false)) fail(ValidationError::kNotValidYet, "token is not valid yet");
  if (errors != 0) throw ValidationError(text, errors);
}

bool CustomClaims::VerifyAudience(std::string_view cmp, bool required) const {
  return VerifyText(Audience, cmp, required);
}

bool CustomClaims::VerifyIssuer(std::string_view cmp, bool required) const { return VerifyText(Issuer, cmp, required); }

bool CustomClaims::VerifyExpiresAt(std::int64_t now, bool required) const {
  if (ExpiresAt == 0) return !required;
  // The second ExpiresAt itself still passes, so the reported overrun is at least 1s.
  return now <= ExpiresAt;
}

bool CustomClaims::VerifyIssuedAt(std::int64_t now, bool required) const {
  if (IssuedAt == 0) return !required;
  return now >= IssuedAt;
}

bool CustomClaims::VerifyNotBefore(std::int64_t now, bool required) const {
  if (NotBefore == 0) return !required;
  return now >= NotBefore;
}

}  // namespace service::pkg::auth::jwtauth
