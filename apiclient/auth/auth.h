// The service's access token: fetched with the access key pair of the
// settings, cached until it expires, and put on every platform call (gRPC:
// the per-call credentials, as the bare token; REST: the token middleware,
// "Bearer <token>").
//
// Threads: Token may be called from any thread. At most one fetch is in
// flight, on the thread of the caller that started it and under its context;
// the other callers wait for it, each until its own context ends. No lock is
// held across the fetch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "apiclient/config/config.h"
#include "apiclient/conn/options.h"
#include "service/context/context.h"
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
  // else a new one, fetched under ctx (its deadline and cancellation). A
  // fetch already under way is shared: the caller waits for it until its
  // own context ends ("请求token错误, <the context's error>"), and fetches
  // again itself when the fetch's own caller gave it up. Throws the fetch's
  // response error.
  std::string Token(const service::context::Context& ctx);

  // The clock of the expiry check, Unix seconds (tests).
  void SetClock(std::function<std::int64_t()> now);

 private:
  // A fetch under way, shared by the callers that find it.
  struct Fetch {
    std::mutex mu;
    std::condition_variable cv;
    enum class State { kRunning, kDone, kFailed, kGivenUp } state = State::kRunning;
    std::string token;
    std::exception_ptr error;
  };

  auth::Token getToken(const service::context::Context& ctx);
  std::string lead(const service::context::Context& ctx, const std::shared_ptr<Fetch>& f);
  // The fetch's token, its error thrown, or none when it was given up.
  static std::optional<std::string> wait(const service::context::Context& ctx, const std::shared_ptr<Fetch>& f);

  std::mutex lock_;  // never held across a fetch
  std::shared_ptr<Fetch> fetch_;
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

// The methods that carry no token: the two token fetches and the health
// watch.
bool Exempt(const std::string& method);

// The metadata the credentials add to a call of method whose outgoing
// metadata is outgoing: none when exempt or when a non-empty
// "authorization" is there already, else {"authorization": token}, the
// token had under ctx, the caller's.
std::map<std::string, std::string> GetRequestMetadata(const service::context::Context& ctx, const GetAuthClient& f,
                                                      const std::string& method,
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
