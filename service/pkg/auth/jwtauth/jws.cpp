/*
 * Provides the pieces of a signed compact token: base64url text for its segments and HMAC
 * signatures over its input. Encoding and decoding share one alphabet, the decoder through a
 * reverse table built from it at compile time. Verify recomputes the signature with Sign, so both
 * depend on the same choice of digest.
 */
#include "service/pkg/auth/jwtauth/jws.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace service::pkg::auth::jwtauth {

namespace {

// A character's position is the 6-bit value it stands for, so the order matters as much as the
// set.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> MakeReverse() {
  std::array<std::int8_t, 256> r{};
  // Marks characters outside the alphabet; 0 cannot serve as the mark because it is the value of
  // "A".
  r.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return r;
}
constexpr std::array<std::int8_t, 256> kReverse = MakeReverse();

const EVP_MD* Digest(SigningMethod method) {
  switch (method) {
    case SigningMethod::HS256:
      return EVP_sha256();
    case SigningMethod::HS384:
      return EVP_sha384();
    case SigningMethod::HS512:
      break;
  }
  return EVP_sha512();
}

[[noreturn]] void IllegalByte(std::size_t pos) {
  throw std::runtime_error("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string_view Alg(SigningMethod method) {
  switch (method) {
    case SigningMethod::HS256:
      return "HS256";
    case SigningMethod::HS384:
      return "HS384";
    case SigningMethod::HS512:
      break;
  }
  return "HS512";
}

// The comparison is exact and case-sensitive: "hs256" and "none" both give nullopt.
std::optional<SigningMethod> GetSigningMethod(std::string_view alg) {
  if (alg == "HS256") return SigningMethod::HS256;
  if (alg == "HS384") return SigningMethod::HS384;
  if (alg == "HS512") return SigningMethod::HS512;
  return std::nullopt;
}

std::string EncodeSegment(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the
  // neighbouring bits.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One left-over byte becomes two characters, two become three, with the missing low bits zero.
  // The bytes fb ff give the values 62, 63 and 60, hence "-_8".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    if (rest == 2) out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

std::string DecodeSegment(std::string_view segment) {
  std::size_t len = segment.size();
  if (len % 4 == 0) {
    // Padding is tolerated only where it belongs: at the end of a full group.
    for (int k = 0; k < 2 && len > 0 && segment[len - 1] == '='; ++k) --len;
  }
  // A single character beyond full groups carries 6 bits, too few for a byte, so no encoding has
  // this length.
  if (len % 4 == 1) IllegalByte(len - 1);
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  // Only the low bits of acc are still pending, at most 12 at a time; older ones may shift out of
  // the top because the 0xff mask ignores them.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::int8_t v = kReverse[static_cast<unsigned char>(segment[i])];
    if (v < 0) IllegalByte(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Left-over bits must be zero, so that one token has one spelling only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) IllegalByte(len - 1);
  return out;
}

std::string Sign(SigningMethod method, std::string_view key, std::string_view input) {
  // Sized for the largest digest; mac_len receives the length really written, 32, 48 or 64 bytes.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(Digest(method), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &mac_len) == nullptr) {
    std::array<char, 256> why{};
    ERR_error_string_n(ERR_get_error(), why.data(), why.size());
    throw std::runtime_error(why.data());
  }
  // The length is passed explicitly because a signature may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac_len);
}

bool Verify(SigningMethod method, std::string_view key, std::string_view input, std::string_view signature) {
  const std::string expected = Sign(method, key, input);
  // A signature of another length, such as a truncated one, is refused before CRYPTO_memcmp, which
  // needs equal sizes. An exception from Sign passes through to the caller.
  return expected.size() == signature.size() &&
         CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

}  // namespace service::pkg::auth::jwtauth
