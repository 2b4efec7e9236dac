// The JWS compact form with HMAC signatures: segments and signing methods.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service::pkg::auth::jwtauth {

// The only methods the authority signs or verifies with. "none" and every
// public-key method are deliberately absent.
enum class SigningMethod { HS256, HS384, HS512 };

// The method's "alg" name: "HS256", "HS384" or "HS512".
std::string_view Alg(SigningMethod method);

// The HMAC method an "alg" names exactly; none for anything else.
std::optional<SigningMethod> GetSigningMethod(std::string_view alg);

// Base64url without padding.
std::string EncodeSegment(std::string_view data);
// Accepts the segment with or without padding; throws std::runtime_error
// "illegal base64 data at input byte N" at the first byte that does not fit.
std::string DecodeSegment(std::string_view segment);

// The raw signature of `input` under `key`. Throws std::runtime_error when
// the signer fails.
std::string Sign(SigningMethod method, std::string_view key, std::string_view input);
// Whether `signature` (raw bytes) is the signature of `input`; constant time.
bool Verify(SigningMethod method, std::string_view key, std::string_view input, std::string_view signature);

}  // namespace service::pkg::auth::jwtauth
