// The per-frame token check of every connection, made cheap two ways.
//
// Fan-out rounds: a fan-out checks, in one call of the authority's
// CheckTokens (one revocation lookup round trip, each distinct token parsed
// once), the tokens of every connection it is about to offer a value to, and
// leaves each answer with the connection's TokenState; a connection whose
// value arrived before that round began takes the answer without leaving its
// strand. A frame is thus written only when a check begun after its value
// reached the service found the token valid: a token revoked before an event
// arrives never gets that event.
//
// Asked rounds: a connection without such an answer asks (Check); those that
// ask while a round is running are answered together by the next one.
//
// Threads: every call may be made from any thread. At most one asked round
// runs at a time, on the worker pool; `done` callbacks run there, on the
// round's thread. An asked round begins after every Check it answers was made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/net/asio.h"

namespace service::pkg::auth {
class Auther;
}

namespace app::api {

// One connection's token and the latest answer about it.
class TokenState {
 public:
  explicit TokenState(std::string token) : Token(std::move(token)) {}
  const std::string Token;

  // The answer of a round begun at or after `since` (steady clock, ns): null
  // for a valid token, else what ParseUserID would throw; none when no such
  // round has answered yet.
  std::optional<service::errors::Error> AnswerSince(std::int64_t since);
  // Keeps the answer of a round begun at `started` unless a later one is kept.
  void Keep(std::int64_t started, service::errors::Error error);

 private:
  std::mutex mu_;
  std::int64_t checked_at_ = INT64_MIN;
  service::errors::Error error_;
};

class TokenBatcher : public std::enable_shared_from_this<TokenBatcher> {
 public:
  using Done = std::function<void(service::errors::Error)>;

  // auth must outlive every round (the wiring keeps it for the process).
  explicit TokenBatcher(const service::pkg::auth::Auther& auth) : auth_(auth) {}
  TokenBatcher(const TokenBatcher&) = delete;
  TokenBatcher& operator=(const TokenBatcher&) = delete;

  // The state of a connection's token, checked by every Round under (group,
  // project) while the returned pointer lives. group tells the connections of
  // one registry from those of another.
  std::shared_ptr<TokenState> Watch(const void* group, const std::string& project, std::string token);
  // Checks every token watched under (group, project) now and keeps the
  // answers; blocks for the one CheckTokens call. A fan-out runs it after its
  // value was made and before offering it.
  void Round(const void* group, const std::string& project);

  // Checks the token as ParseUserID would; `done` gets null or what it would
  // throw. A round that is not running yet is started on `workers`. The
  // answer is also kept in `state` when given.
  void Check(std::string token, boost::asio::thread_pool::executor_type workers, Done done,
             std::shared_ptr<TokenState> state = nullptr);

  // The steady clock in the unit of TokenState and Delivery::Arrived.
  static std::int64_t Now();

 private:
  struct Waiter {
    std::string token;
    Done done;
    std::shared_ptr<TokenState> state;
  };
  void Run();
  // One CheckTokens call for `tokens` (distinct); every failure is an answer.
  std::vector<service::errors::Error> CheckAll(const std::vector<std::string>& tokens) const;

  const service::pkg::auth::Auther& auth_;
  std::mutex mu_;
  std::vector<Waiter> pending_;
  bool running_ = false;

  std::mutex watch_mu_;
  // (group, project) -> token -> the connections watching it.
  std::map<std::pair<const void*, std::string>,
           std::unordered_map<std::string, std::vector<std::weak_ptr<TokenState>>>>
      watched_;
};

}  // namespace app::api
