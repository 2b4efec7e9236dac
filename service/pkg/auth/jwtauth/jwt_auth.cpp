/*
 * Issues, verifies and revokes signed tokens made of three dot-separated encoded segments. Issuing
 * encodes the header and claims, signs that text and appends the signature. Checking runs the
 * other way through parseToken and Parse: decode, fetch a key, compare the signature, then test
 * the claims. Failures travel as ValidationError up to parseToken, which turns them into 401
 * responses. The store is asked after a token has passed those steps, so a forged or expired one
 * costs no lookup.
 */
#include "service/pkg/auth/jwtauth/jwt_auth.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "service/errors/response_error.h"
#include "service/json/json.h"
#include "service/pkg/auth/errors.h"
#include "service/pkg/auth/jwtauth/token_info.h"

namespace service::pkg::auth::jwtauth {

namespace {

using std::chrono::system_clock;
using Flag = ValidationError::Flag;

struct Header {
  std::string Alg;
  std::string Typ;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Header, Alg, "alg"), JSON_FIELD(Header, Typ, "typ"));
  }
};

// Rounds down, so 10.999 s counts as second 10. Claims hold whole seconds, which is why a token
// still passes late within its "exp" second.
std::int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

template <class T>
void DecodePart(std::string_view segment, T& out) {
  try {
    json::Unmarshal(DecodeSegment(segment), out);
  } catch (const std::exception& e) {
    throw ValidationError(e.what(), Flag::kMalformed);
  }
}

Token Decode(const std::string& text) {
  const std::size_t dot1 = text.find('.');
  // A missing first dot carries npos into dot2, so the test below catches "abc" and "abc.def"
  // alike; its second half catches "a.b.c.d".
  const std::size_t dot2 = dot1 == std::string::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string::npos || text.find('.', dot2 + 1) != std::string::npos) {
    throw ValidationError("token contains an invalid number of segments", Flag::kMalformed);
  }
  const std::string_view view(text);
  Header header;
  DecodePart(view.substr(0, dot1), header);
  Token token;
  token.Raw = text;
  token.Alg = header.Alg;
  // An unknown "alg" does not fail here: Method stays empty, and the key function or Parse refuses
  // the token later.
  token.Method = GetSigningMethod(header.Alg);
  DecodePart(view.substr(dot1 + 1, dot2 - dot1 - 1), token.Claims);
  return token;
}

// Decodes, verifies the signature with the method the token names, then
// checks the registered claims at `now`.
CustomClaims Parse(const std::string& text, const Keyfunc& keyfunc, std::int64_t now) {
  Token token = Decode(text);
  std::string key;
  try {
    // Runs before the Method check, so for an unsupported "alg" the caller sees the key function's
    // own message if it throws.
    key = keyfunc(token);
  } catch (const std::exception& e) {
    throw ValidationError(e.what(), Flag::kUnverifiable);
  }
  // A custom key function may return a key for any "alg". Without this check, *token.Method below
  // would dereference an empty optional.
  if (!token.Method) {
    throw ValidationError("signing method " + token.Alg + " is unavailable", Flag::kUnverifiable);
  }
  // Decode has established that there are exactly two dots, so the last one is the second.
  const std::size_t dot2 = text.rfind('.');
  std::string signature;
  try {
    signature = DecodeSegment(std::string_view(text).substr(dot2 + 1));
  } catch (const std::exception& e) {
    throw ValidationError(e.what(), Flag::kMalformed);
  }
  bool verified = false;
  try {
    // The signature covers the text as received, not re-encoded JSON, whose bytes could differ.
    // The method is the token's own, so an HS256 token passes under a configured HS512 if the key
    // matches.
    verified = Verify(*token.Method, key, std::string_view(text).substr(0, dot2), signature);
  } catch (const std::exception& e) {
    throw ValidationError(e.what(), Flag::kUnverifiable);
  }
  if (!verified) throw ValidationError("signature is invalid", Flag::kSignatureInvalid);
  // Comes last, so a token that is both expired and wrongly signed is reported as wrongly signed.
  token.Claims.Valid(now);
  // A member of a local is not moved implicitly on return, so without std::move the claims would
  // be copied.
  return std::move(token.Claims);
}

}  // namespace

Option SetSigningMethod(SigningMethod method) {
  return [method](options& o) { o.signingMethod = method; };
}

Option SetSigningKey(std::string key) {
  return [key = std::move(key)](options& o) { o.signingKey = key; };
}

Option SetKeyfunc(Keyfunc keyfunc) {
  return [keyfunc = std::move(keyfunc)](options& o) { o.keyfunc = keyfunc; };
}

Option SetExpired(std::int64_t seconds) {
  return [seconds](options& o) { o.expired = seconds; };
}

Option SetClock(Clock now) {
  return [now = std::move(now)](options& o) { o.now = now; };
}

JWTAuth::JWTAuth(std::unique_ptr<Storer> store, options opts) : opts_(std::move(opts)), store_(std::move(store)) {
  if (opts_.signingKey.empty()) {
    throw std::invalid_argument("令牌签名密钥为空: 请配置 JWTAuth.SigningKey");
  }
  if (!opts_.keyfunc) {
    // Captures a copy of the key rather than `this`, so the function does not depend on the
    // authority's address.
    opts_.keyfunc = [key = opts_.signingKey](const Token& token) {
      if (!token.Method) throw ErrInvalidToken;
      return key;
    };
  }
}

system_clock::time_point JWTAuth::Now() const { return opts_.now ? opts_.now() : system_clock::now(); }

std::unique_ptr<TokenInfo> JWTAuth::GenerateToken(const context::Context& /*ctx*/, const auth::Custom& custom,
                                                  const std::string& project_id,
                                                  const std::string& user_id) const {
  // The clock is read once, so "exp" minus "iat" is exactly the configured lifetime.
  const std::int64_t now = UnixSeconds(Now());
  CustomClaims claims;
  claims.ExpiresAt = now + opts_.expired;
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.Subject = user_id;
  claims.ProjectID = project_id;
  claims.Custom = custom;

  auto info = std::make_unique<tokenInfo>();
  try {
    const Header header{std::string(Alg(opts_.signingMethod)), "JWT"};
    std::string text = EncodeSegment(json::Marshal(header));
    text += '.';
    text += EncodeSegment(json::Marshal(claims));
    // Must run before the second dot is appended: Parse verifies the text up to, but not
    // including, that dot.
    const std::string signature = Sign(opts_.signingMethod, opts_.signingKey, text);
    text += '.';
    text += EncodeSegment(signature);
    info->AccessToken = std::move(text);
  } catch (const std::exception& e) {
    throw errors::NewResponse(401, 100010004, nullptr, "%s", e.what());
  }
  info->TokenType = opts_.tokenType;
  info->ExpiresAt = claims.ExpiresAt;
  return info;
}

CustomClaims JWTAuth::parseToken(const std::string& text) const {
  try {
    return Parse(text, opts_.keyfunc, UnixSeconds(Now()));
  } catch (const ValidationError& e) {
    // Compares for equality instead of testing a bit: a token that is expired and also not yet
    // valid gets 100010001, and 100010005 means expiry was the sole fault.
    const int code = e.Errors == Flag::kExpired ? 100010005 : 100010001;
    throw errors::NewResponse(401, code, nullptr, "%s", e.what());
  }
}

TokenUser JWTAuth::ParseUserID(const context::Context& ctx, const std::string& token) const {
  if (token.empty()) throw ErrInvalidToken;
  CustomClaims claims = parseToken(token);
  if (store_) {
    bool revoked = false;
    try {
      // A store that cannot answer rejects the token; it is not treated as unrevoked.
      revoked = store_->Check(ctx, token);
    } catch (const std::exception& e) {
      throw errors::NewResponse(401, kStoreUnavailable, nullptr, "store错误,%s", e.what());
    }
    if (revoked) throw ErrInvalidToken;
  }
  return TokenUser{std::move(claims.Custom), std::move(claims.ProjectID), std::move(claims.Subject)};
}

std::vector<errors::Error> JWTAuth::CheckTokens(const context::Context& ctx,
                                                const std::vector<std::string>& tokens) const {
  // One slot per token, in input order; a slot left null means that token passed.
  std::vector<errors::Error> errors(tokens.size());
  std::vector<std::string> to_ask;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    try {
      if (tokens[i].empty()) throw ErrInvalidToken;
      (void)parseToken(tokens[i]);
      to_ask.push_back(tokens[i]);
      // Keeps the two lists parallel: to_ask[j] came from tokens[asked[j]], which is how answers
      // find their slot again.
      asked.push_back(i);
    } catch (...) {
      // Catches everything so that one bad token does not stop the rest from being checked.
      errors[i] = errors::CurrentError();
    }
  }
  if (!store_ || to_ask.empty()) return errors;
  std::vector<bool> revoked;
  try {
    revoked = store_->CheckMany(ctx, to_ask);
    // Thrown inside the try, so a wrong count is handled like a store failure and the loop below
    // cannot index past the answers.
    if (revoked.size() != to_ask.size()) throw std::logic_error("store answered for another number of tokens");
  } catch (const std::exception& e) {
    const errors::Error error = std::make_shared<const errors::ResponseError>(
        errors::NewResponse(401, kStoreUnavailable, nullptr, "store错误,%s", e.what()));
    for (std::size_t i : asked) errors[i] = error;
    return errors;
  }
  for (std::size_t j = 0; j < asked.size(); ++j) {
    if (revoked[j]) errors[asked[j]] = std::make_shared<const errors::ResponseError>(ErrInvalidToken);
  }
  return errors;
}

void JWTAuth::DestroyToken(const context::Context& ctx, const std::string& token) const {
  // Throws for an invalid or expired token, so nothing is stored for it.
  const CustomClaims claims = parseToken(token);
  if (!store_) return;
  // A token stays valid through the whole second its "exp" names, so the
  // revocation must outlive that second; it is kept in whole seconds, at least
  // one. A token without "exp" never expires, and neither does its revocation.
  std::chrono::milliseconds expiration{0};
  if (claims.ExpiresAt != 0) {
    const auto valid_until = system_clock::time_point(std::chrono::seconds(claims.ExpiresAt + 1));
    const auto remaining = std::chrono::ceil<std::chrono::seconds>(valid_until - Now());
    // The minimum of one second matters if the clock passes the end of validity after parseToken:
    // a zero here would mean a revocation without end.
    expiration = std::max(remaining, std::chrono::seconds(1));
  }
  store_->Set(ctx, token, expiration);
}

std::unique_ptr<JWTAuth> New(std::unique_ptr<Storer> store, const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  return std::make_unique<JWTAuth>(std::move(store), std::move(o));
}

}  // namespace service::pkg::auth::jwtauth
