// The per-frame token check of every connection, gathered into rounds: the
// connections that ask while a round is running are answered together by the
// next one, with one call of the authority's CheckTokens (one revocation
// lookup round trip, each distinct token parsed once).
//
// Threads: Check may be called from any thread. At most one round runs at a
// time, on the worker pool; `done` callbacks run there, on the round's thread.
// A round begins after every Check it answers was made, so a token revoked
// before a connection asked is seen as revoked.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/net/asio.h"

namespace service::pkg::auth {
class Auther;
}

namespace app::api {

class TokenBatcher : public std::enable_shared_from_this<TokenBatcher> {
 public:
  using Done = std::function<void(std::exception_ptr)>;

  // auth must outlive every round (the wiring keeps it for the process).
  explicit TokenBatcher(const service::pkg::auth::Auther& auth) : auth_(auth) {}
  TokenBatcher(const TokenBatcher&) = delete;
  TokenBatcher& operator=(const TokenBatcher&) = delete;

  // Checks the token as ParseUserID would; `done` gets null or what it would
  // throw. A round that is not running yet is started on `workers`.
  void Check(std::string token, boost::asio::thread_pool::executor_type workers, Done done);

 private:
  struct Waiter {
    std::string token;
    Done done;
  };
  void Run();

  const service::pkg::auth::Auther& auth_;
  std::mutex mu_;
  std::vector<Waiter> pending_;
  bool running_ = false;
};

}  // namespace app::api
