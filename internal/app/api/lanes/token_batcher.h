// The per-frame token check of every connection, made cheap by rounds: a
// round is one call of the authority's CheckTokens (one revocation lookup
// round trip, each distinct token parsed once) for everything asked since the
// previous round began.
//
// Fan-outs: a fan-out stamps its value and then asks (Request) for a round for
// the connections of its registry and project; it never waits for it. The
// requests made while a round runs join the next one, so a burst costs a round
// per round trip, not one per message. A round begins after every request it
// answers was made, so it covers every value stamped before them, and leaves
// each answer with the TokenState of the token (one for all the connections
// of a registry and project that hold it). A frame is thus written only
// when a check begun after its value reached the service found the token
// valid: a token revoked before an event arrives never gets that event.
// A valid answer also ages: it lets a frame be written only within one
// deadline of its round's start (FreshSince), so a connection that drains a
// backlog asks for a new round once its answer is older, and a token revoked
// while the backlog drains gets at most about a second of it. A refusal, or
// an answer that the token could not be checked, stands however old: it
// writes nothing.
//
// Connections: one that takes a value no answer covers yet waits for the round
// that will cover it (AnswerOrWait); it asks for one only when none is coming
// (neither requested nor running with the connection taken after the value
// arrived). Check answers a token without a TokenState in the next round.
//
// Deadline: a round whose call does not end within its deadline proves
// nothing about the tokens it found valid: they get the store's failure
// ("store错误,context deadline exceeded"), as when the revocation store cannot
// be asked (Unchecked tells such answers from refusals); the refusals it found
// stand. The call runs under that deadline too, so a frozen store holds the
// rounds one deadline each.
//
// Threads: every call may be made from any thread and none waits for a round
// (Stop excepted). Rounds run one at a time on the batcher's own thread; the
// `ready` and `done` callbacks run there (or, for an answer given at Stop or
// after it, on the caller's thread) and must only hand the news on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/drop_count.h"

namespace service::pkg::auth {
class Auther;
}

namespace app::api {

class TokenBatcher;

// A token watched under one (group, project) and the latest answer about it,
// shared by the connections that hold it: a round keeps one answer a token,
// however many connections wait for it.
class TokenState {
 public:
  explicit TokenState(std::string token) : Token(std::move(token)) {}
  const std::string Token;

  // The answer of a round begun at or after `since` (steady clock, ns): null
  // for a valid token, else what ParseUserID would throw; none when no such
  // round has answered yet, or when the answer is a valid one from a round
  // begun before `fresh`.
  std::optional<service::errors::Error> AnswerSince(std::int64_t since, std::int64_t fresh = INT64_MIN);
  // The answer of the latest round that covered the token, however old;
  // none before the first.
  std::optional<service::errors::Error> Latest();
  // Keeps the answer of a round begun at `started` unless a later one is
  // kept, and runs the waiting `ready`s that it answers.
  void Keep(std::int64_t started, service::errors::Error error);

 private:
  friend class TokenBatcher;
  struct Waiter {
    std::int64_t since;
    std::function<void()> ready;
  };
  // AnswerSince; when there is none, `ready` runs once a round begun at or
  // after `need` (set then) keeps its answer.
  std::optional<service::errors::Error> AnswerOrNotify(std::int64_t since, std::int64_t fresh,
                                                       std::function<void()> ready, std::int64_t& need);
  // Under mu_: when the round that answers (since, fresh) must have begun at
  // the latest; none when the answer kept does.
  std::optional<std::int64_t> NeedLocked(std::int64_t since, std::int64_t fresh) const;

  std::mutex mu_;
  std::int64_t checked_at_ = INT64_MIN;
  service::errors::Error error_;
  std::vector<Waiter> waiters_;
  // The batcher's, under its lock: the watch list it is on, and when the
  // latest round that took it began.
  void* slot_ = nullptr;
  std::atomic<std::int64_t> taken_at_{INT64_MIN};  // read without the lock as well
};

class TokenBatcher {
 public:
  using Done = std::function<void(service::errors::Error)>;
  // Long enough for a pipeline of thousands of lookups on a loaded server;
  // short enough that a value waits at most about two of them for the round
  // that covers it, well inside the subscribers' 3 s give-up.
  static constexpr std::chrono::milliseconds kDeadline{1000};

  // auth must outlive the batcher's thread (Stop). store names auth's
  // revocation store in the lines that say it could not be asked ("Redis
  // host:port").
  explicit TokenBatcher(const service::pkg::auth::Auther& auth, std::chrono::milliseconds deadline = kDeadline,
                        std::string store = "Redis");
  // Stop().
  ~TokenBatcher();
  TokenBatcher(const TokenBatcher&) = delete;
  TokenBatcher& operator=(const TokenBatcher&) = delete;

  // The state of a connection's token, checked by every round for (group,
  // project) while a returned pointer lives (the connections of one token
  // share it). group tells the connections of one registry from those of
  // another.
  std::shared_ptr<TokenState> Watch(const void* group, const std::string& project, std::string token);
  // Asks for a round for the tokens watched under (group, project); returns
  // at once. A fan-out calls it after its value was stamped.
  void Request(const void* group, std::string_view project);
  // The answer for a value stamped `since` that the connection of `state`
  // took (a valid one from a round begun at or after `fresh`); none when no
  // round has covered it yet: `ready` then runs once one has (its answer is
  // then AnswerSince(since, fresh)), and a round is asked for unless one that
  // covers it is coming.
  std::optional<service::errors::Error> AnswerOrWait(const std::shared_ptr<TokenState>& state, std::int64_t since,
                                                     std::int64_t fresh, std::function<void()> ready);
  // Checks the token as ParseUserID would, in the next round; `done` gets
  // null or what it would throw.
  void Check(std::string token, Done done);

  // Ends the thread after the round in progress; what waits, and what is
  // asked later, is answered with the store's failure ("context canceled").
  void Stop();

  // Whether an answer says that the token could not be checked (the
  // revocation store could not be asked, or not within the deadline), not
  // that it is refused.
  static bool Unchecked(const service::errors::Error& answer);
  // The answer of a check that did not end within its deadline (Unchecked).
  static service::errors::Error Late();
  // A frame dropped since its token could not be checked in time: counted,
  // and logged at most once a second.
  void DropUnchecked() { unchecked_.Add(); }
  std::uint64_t DroppedUnchecked() const { return unchecked_.Total(); }

  // The steady clock in the unit of TokenState and Delivery::Arrived.
  static std::int64_t Now();
  // The `fresh` of a frame to be written now: a valid answer comes from a
  // round begun at most one deadline ago.
  std::int64_t FreshSince() const { return Now() - std::chrono::nanoseconds(deadline_).count(); }

 private:
  // The tokens watched under one (group, project).
  struct Slot {
    std::unordered_map<std::string, std::weak_ptr<TokenState>> watched;
    std::atomic<bool> requested{false};                        // read without the lock as well
    const std::pair<const void*, std::string>* key = nullptr;  // its own, in slots_
  };
  struct Waiter {
    std::string token;
    Done done;
  };
  // (group, project), found by a project's view as well.
  struct SlotLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using Slots = std::map<std::pair<const void*, std::string>, Slot, SlotLess>;

  void Loop();
  // Under mu_: marks the slot requested and wakes the thread.
  void RequestLocked(Slot& slot);
  // One CheckTokens call for `tokens` (distinct) under the deadline.
  std::vector<service::errors::Error> CheckAll(const std::vector<std::string>& tokens, std::int64_t started) const;
  // Answers every waiting state and every asked check with `error`.
  void AnswerAll(const service::errors::Error& error);

  const service::pkg::auth::Auther& auth_;
  const std::chrono::milliseconds deadline_;
  const std::string store_;
  // Why the last round could not check its tokens, for the drop line: the
  // store is named there.
  mutable std::mutex cause_mu_;
  mutable std::string unchecked_cause_;
  service::logger::DropCount unchecked_{"订阅者的令牌未能及时检查,已丢弃 %d 条消息(共 %d 条)", [this] {
    std::lock_guard lock(cause_mu_);
    return "checking tokens in " + store_ + ", the revocation store: " + unchecked_cause_;
  }};

  std::mutex mu_;
  std::condition_variable wake_;
  Slots slots_;
  std::vector<Slot*> requested_;
  std::vector<Waiter> asked_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace app::api
