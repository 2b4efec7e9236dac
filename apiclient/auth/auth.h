// The service's access token: fetched with the access key pair of the
// settings, cached until it expires, and put on every platform call (gRPC:
// the per-call credentials, as the bare token; REST: the token middleware,
// "Bearer <token>").
//
// Threads: Token may be called from any thread; it holds the token client's
// lock across a fetch, so at most one fetch is in flight. Lock order: the
// token client's lock before a holder's; never the other way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "apiclient/config/config.h"
#include "apiclient/conn/options.h"
#include "service/json/record.h"

namespace apiclient::core {
class Client;
}  // namespace apiclient::core
namespace apiclient::quelt {
class Client;
}  // namespace apiclient::quelt

namespace apiclient::auth {

struct Token {
  std::string TokenType;
  std::int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Token, TokenType, "tokenType"), JSON_FIELD(Token, ExpiresAt, "expiresAt"),
                           JSON_FIELD(Token, AccessToken, "accessToken"));
  }
};

class Client {
 public:
  explicit Client(const config::Config& cfg);

  // The holders the tokens are fetched through; set once, before any call.
  void SetClient(std::shared_ptr<quelt::Client> queltClient, std::shared_ptr<core::Client> coreClient);

  // The cached token while the current Unix second is before its expiry,
  // else a new one. Throws the fetch's response error.
  std::string Token();

  // The clock of the expiry check, Unix seconds (tests).
  void SetClock(std::function<std::int64_t()> now);

 private:
  auth::Token getToken();

  std::mutex lock_;
  bool hasToken_ = false;
  auth::Token authToken_;
  const config::Config cfg_;
  std::shared_ptr<quelt::Client> queltClient_;
  std::shared_ptr<core::Client> coreClient_;
  std::function<std::int64_t()> now_;
};

std::shared_ptr<Client> NewClient(const config::Config& cfg);

// Returns the token client (null: not there yet, or gone at the stop). What
// it returns stays alive while the call uses it.
using GetAuthClient = std::function<std::shared_ptr<Client>()>;

// The methods that carry no token: the two token fetches (their client holds
// its lock while it calls them) and the health watch.
bool Exempt(const std::string& method);

// The metadata the credentials add to a call of method whose outgoing
// metadata is outgoing: none when exempt or when a non-empty
// "authorization" is there already, else {"authorization": token}.
std::map<std::string, std::string> GetRequestMetadata(const GetAuthClient& f, const std::string& method,
                                                      const std::multimap<std::string, std::string>& outgoing);

class CustomCredential {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  // The gRPC dial option: an interceptor that adds GetRequestMetadata's
  // entries to every call and stream; a token failure fails it
  // (UNAUTHENTICATED, the failure's text) before anything is sent.
  conn::DialOption Option() const;
  // The REST middleware: the context's Transport headers, "Request-Type:
  // service", and "Authorization: Bearer <token>" unless the request has a
  // non-empty one.
  conn::Middleware HttpToken() const;
  bool RequireTransportSecurity() const { return false; }

 private:
  GetAuthClient f_;
};

CustomCredential NewCustomCredential(GetAuthClient f);

}  // namespace apiclient::auth
