#include "internal/app/api/lanes/token_batcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/response_error.h"
#include "service/pkg/auth/auther.h"
#include "service/pkg/auth/errors.h"

namespace app::api {
namespace {

using namespace std::chrono_literals;

// Answers from a set of revoked tokens and records each round; can hold a
// round until the test lets it go, or answer only after the call's deadline.
class FakeAuther : public service::pkg::auth::Auther {
 public:
  std::vector<service::errors::Error> CheckTokens(const service::context::Context& ctx,
                                                  const std::vector<std::string>& tokens) const override {
    std::unique_lock g(mu_);
    rounds_.push_back(tokens);
    deadlines_.push_back(ctx.Deadline().has_value());
    cv_.notify_all();
    cv_.wait(g, [&] { return !hold_; });
    if (late_ && ctx.Deadline()) {
      // A store that ignores the deadline: wakes past it (no notification comes).
      const auto past = *ctx.Deadline() + 20ms;
      cv_.wait_until(g, past, [&] { return service::context::Clock::now() >= past; });
    }
    if (broken_) throw std::runtime_error("store down");
    std::vector<service::errors::Error> out;
    for (const std::string& t : tokens) {
      out.push_back(revoked_.count(t) ? service::errors::New("revoked " + t) : nullptr);
    }
    return out;
  }

  void Revoke(const std::string& t) {
    std::lock_guard g(mu_);
    revoked_.insert(t);
  }
  void Hold(bool on) {
    std::lock_guard g(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Break() {
    std::lock_guard g(mu_);
    broken_ = true;
  }
  void Late(bool on) {
    std::lock_guard g(mu_);
    late_ = on;
  }
  bool WaitRounds(std::size_t n) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 5s, [&] { return rounds_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Rounds() const {
    std::lock_guard g(mu_);
    return rounds_;
  }
  std::vector<bool> Deadlines() const {
    std::lock_guard g(mu_);
    return deadlines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::vector<std::string>> rounds_;
  mutable std::vector<bool> deadlines_;
  std::set<std::string> revoked_;
  bool hold_ = false;
  bool broken_ = false;
  bool late_ = false;
};

std::string Text(const service::errors::Error& e) { return e ? e->what() : std::string(); }

// The error text a check ends with; "" when it passed.
std::shared_future<std::string> Check(TokenBatcher& b, const std::string& token) {
  auto p = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> f = p->get_future().share();
  b.Check(token, [p](const service::errors::Error& e) { p->set_value(Text(e)); });
  return f;
}

std::string Result(const std::shared_future<std::string>& f) {
  if (f.wait_for(5s) != std::future_status::ready) return "<no answer within 5 s>";
  return f.get();
}

// What a connection that took a value stamped `since` would do without waiting.
std::string AnswerText(TokenState& state, std::int64_t since, std::int64_t fresh = INT64_MIN) {
  std::optional<service::errors::Error> a = state.AnswerSince(since, fresh);
  if (!a) return "<ask>";
  return Text(*a);
}

// What a connection that took a value stamped `since` ends with, waiting
// (bounded) for the round that covers it.
std::string Await(TokenBatcher& b, const std::shared_ptr<TokenState>& state, std::int64_t since,
                  std::int64_t fresh = INT64_MIN) {
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> answered = ready->get_future();
  std::optional<service::errors::Error> a = b.AnswerOrWait(state, since, fresh, [ready] { ready->set_value(); });
  if (a) return Text(*a);
  if (answered.wait_for(5s) != std::future_status::ready) return "<no answer within 5 s>";
  return AnswerText(*state, since, fresh);
}

TEST(TokenBatcher, ChecksMadeDuringARoundShareTheNextOneEachDistinctTokenAskedOnceAndAnsweredByItsOwnResult) {
  FakeAuther auth;
  TokenBatcher batcher(auth);

  auth.Hold(true);
  auto first = Check(batcher, "a");
  ASSERT_TRUE(auth.WaitRounds(1)) << "the first check started no round";
  // Asked while round 1 runs, after "b" was revoked: round 2 must see it.
  auth.Revoke("b");
  std::vector<std::pair<std::string, std::shared_future<std::string>>> later;
  for (int i = 0; i < 50; ++i) {
    for (const char* t : {"a", "b", "c"}) later.emplace_back(t, Check(batcher, t));
  }
  auth.Hold(false);

  EXPECT_EQ(Result(first), "");
  for (const auto& [token, f] : later) {
    EXPECT_EQ(Result(f), token == "b" ? "revoked b" : "") << "token " << token;
  }
  const auto rounds = auth.Rounds();
  ASSERT_GE(rounds.size(), 2u);
  EXPECT_EQ(rounds[0], std::vector<std::string>{"a"});
  for (std::size_t r = 1; r < rounds.size(); ++r) {
    EXPECT_EQ(std::set<std::string>(rounds[r].begin(), rounds[r].end()).size(), rounds[r].size())
        << "round " << r << " asked about a token twice";
  }
  // 150 checks asked while round 1 was held: answered by one more round.
  EXPECT_EQ(rounds.size(), 2u);
}

TEST(TokenBatcher, AnAuthorityThatFailsFailsEveryCheckOfItsRoundAndTheNextRoundStillRuns) {
  FakeAuther auth;
  TokenBatcher batcher(auth);
  auth.Break();
  EXPECT_EQ(Result(Check(batcher, "a")), "store down");
  EXPECT_EQ(Result(Check(batcher, "b")), "store down") << "a failed round left the batcher stuck";
  EXPECT_FALSE(TokenBatcher::Unchecked(service::errors::New("store down")))
      << "only the authority's store failure says a token could not be checked";
}

TEST(TokenBatcher, AFanOutRoundAnswersTheValuesThatArrivedBeforeItAndNoLaterOne) {
  FakeAuther auth;
  TokenBatcher batcher(auth);
  int registry = 0, other = 0;
  auto a1 = batcher.Watch(&registry, "p", "a");
  auto a2 = batcher.Watch(&registry, "p", "a");
  auto b = batcher.Watch(&registry, "p", "b");
  auto elsewhere = batcher.Watch(&other, "p", "c");
  auto other_project = batcher.Watch(&registry, "q", "d");

  const std::int64_t before = TokenBatcher::Now();
  EXPECT_EQ(AnswerText(*a1, before), "<ask>") << "no round has run yet";
  auth.Revoke("b");
  batcher.Request(&registry, "p");
  EXPECT_EQ(Await(batcher, a1, before), "");
  EXPECT_EQ(Await(batcher, a2, before), "");
  EXPECT_EQ(Await(batcher, b, before), "revoked b");
  EXPECT_EQ(AnswerText(*elsewhere, before), "<ask>") << "a round checked another registry's connection";
  EXPECT_EQ(AnswerText(*other_project, before), "<ask>") << "a round checked another project's connection";
  // A value that arrived after the round needs a round of its own: a token
  // revoked in between must not pass on the old answer.
  const std::int64_t after = TokenBatcher::Now();
  EXPECT_EQ(AnswerText(*a1, after), "<ask>");
  auth.Revoke("a");
  batcher.Request(&registry, "p");
  EXPECT_EQ(Await(batcher, a1, after), "revoked a");
  auto rounds = auth.Rounds();
  ASSERT_EQ(rounds.size(), 2u) << "the waits asked for rounds of their own";
  EXPECT_EQ(std::set<std::string>(rounds[0].begin(), rounds[0].end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(rounds[0].size(), 2u) << "a token watched twice was asked about twice";

  // Connections that ended are no longer checked; a registry without any
  // costs no call (the check after it has its round alone).
  a1.reset();
  a2.reset();
  b.reset();
  batcher.Request(&registry, "p");
  EXPECT_EQ(Result(Check(batcher, "z")), "");
  rounds = auth.Rounds();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[2], std::vector<std::string>{"z"});
}

TEST(TokenBatcher, ManyFanOutsDuringOneSlowRoundAreAnsweredByOneNextRound) {
  FakeAuther auth;
  TokenBatcher batcher(auth);
  int registries[3] = {};
  std::vector<std::shared_ptr<TokenState>> states;
  std::set<std::string> all;
  for (int r = 0; r < 3; ++r) {
    for (int p = 0; p < 4; ++p) {
      const std::string token = "t" + std::to_string(r) + std::to_string(p);
      states.push_back(batcher.Watch(&registries[r], "p" + std::to_string(p), token));
      all.insert(token);
    }
  }
  auth.Hold(true);
  batcher.Request(&registries[0], "p0");
  ASSERT_TRUE(auth.WaitRounds(1)) << "the first request started no round";
  // Revoked after round 1 began, before the values below arrived.
  auth.Revoke("t12");
  const std::int64_t stamped = TokenBatcher::Now();
  for (int i = 0; i < 100; ++i) {
    for (int r = 0; r < 3; ++r) {
      for (int p = 0; p < 4; ++p) batcher.Request(&registries[r], "p" + std::to_string(p));
    }
  }
  auth.Hold(false);
  for (const auto& s : states)
    EXPECT_EQ(Await(batcher, s, stamped), s->Token == "t12" ? "revoked t12" : "") << s->Token;
  const auto rounds = auth.Rounds();
  ASSERT_EQ(rounds.size(), 2u) << "1200 requests during one round should make one more round";
  EXPECT_EQ(rounds[1].size(), all.size()) << "each distinct token once";
  EXPECT_EQ(std::set<std::string>(rounds[1].begin(), rounds[1].end()), all);
}

TEST(TokenBatcher, AConnectionWaitsForTheRoundThatCoversItsValueAndAsksForOneOnlyWhenNoneIsComing) {
  FakeAuther auth;
  TokenBatcher batcher(auth);
  int registry = 0;
  auto state = batcher.Watch(&registry, "p", "a");

  // Round 1 runs, having taken the connection after the value arrived.
  const std::int64_t stamped = TokenBatcher::Now();
  auth.Hold(true);
  batcher.Request(&registry, "p");
  ASSERT_TRUE(auth.WaitRounds(1));
  std::promise<void> ready;
  EXPECT_FALSE(batcher.AnswerOrWait(state, stamped, INT64_MIN, [&] { ready.set_value(); }))
      << "answered before the round";
  auth.Hold(false);
  ASSERT_EQ(ready.get_future().wait_for(5s), std::future_status::ready) << "the round never told the waiter";
  EXPECT_EQ(AnswerText(*state, stamped), "");
  // Had the wait asked for a round, "a" would share the check's round.
  EXPECT_EQ(Result(Check(batcher, "z")), "");
  auto rounds = auth.Rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1], std::vector<std::string>{"z"}) << "the wait asked for a round that was coming anyway";

  // A value no request covers (its fan-out's round took the connection
  // before it arrived): the wait asks for the round itself.
  const std::int64_t later = TokenBatcher::Now();
  EXPECT_EQ(Await(batcher, state, later), "");
  rounds = auth.Rounds();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[2], std::vector<std::string>{"a"});
}

// A frame written later than a deadline after its valid answer's round
// began asks for a new round, whatever value it carries: the token revoked
// meanwhile is refused from then on. An answer that writes nothing (the
// token could not be checked) stands however old.
TEST(TokenBatcher, AValidAnswerServesTheFramesWrittenWithinOneDeadlineOfItsRound) {
  FakeAuther auth;
  TokenBatcher batcher(auth, 500ms);
  int registry = 0;
  auto state = batcher.Watch(&registry, "p", "a");
  const std::int64_t arrived = TokenBatcher::Now();
  batcher.Request(&registry, "p");
  ASSERT_TRUE(auth.WaitRounds(1));
  EXPECT_EQ(Await(batcher, state, arrived, batcher.FreshSince()), "");
  EXPECT_EQ(AnswerText(*state, arrived, batcher.FreshSince()), "") << "a fresh answer asked for another round";

  auth.Revoke("a");
  // The answer ages past the deadline (the time it is good for).
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(AnswerText(*state, arrived, batcher.FreshSince()), "<ask>") << "an old answer still served";
  EXPECT_EQ(Await(batcher, state, arrived, batcher.FreshSince()), "revoked a");
  EXPECT_EQ(auth.Rounds().size(), 2u);

  auto other = batcher.Watch(&registry, "p", "b");
  const std::int64_t before_failure = TokenBatcher::Now();
  auth.Late(true);
  const std::string unchecked = "store错误,context deadline exceeded";
  EXPECT_EQ(Await(batcher, other, before_failure), unchecked);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(AnswerText(*other, before_failure, batcher.FreshSince()), unchecked) << "an old failure asked for a round";
  EXPECT_EQ(AnswerText(*state, arrived, batcher.FreshSince()), "revoked a") << "an old refusal asked for a round";
}

TEST(TokenBatcher, ARoundPastItsDeadlineFailsItsValidTokensAsUncheckedKeepsItsRefusalsAndTheNextOneRuns) {
  FakeAuther auth;
  TokenBatcher batcher(auth, 50ms);
  int registry = 0;
  auto a = batcher.Watch(&registry, "p", "a");
  auto b = batcher.Watch(&registry, "p", "b");
  auth.Revoke("b");
  auth.Late(true);
  std::int64_t stamped = TokenBatcher::Now();
  batcher.Request(&registry, "p");
  EXPECT_EQ(Await(batcher, a, stamped), "store错误,context deadline exceeded");
  EXPECT_TRUE(TokenBatcher::Unchecked(*a->AnswerSince(stamped)));
  EXPECT_EQ(Await(batcher, b, stamped), "revoked b") << "a refusal stands, however late";
  EXPECT_FALSE(TokenBatcher::Unchecked(*b->AnswerSince(stamped)));
  const std::vector<bool> deadlines = auth.Deadlines();
  ASSERT_FALSE(deadlines.empty());
  EXPECT_TRUE(deadlines[0]) << "the call was made without a deadline";

  auth.Late(false);
  stamped = TokenBatcher::Now();
  EXPECT_EQ(Await(batcher, a, stamped), "");

  // The authority's own store failure is unchecked too; a refusal is not.
  namespace auth_ns = service::pkg::auth;
  EXPECT_TRUE(TokenBatcher::Unchecked(std::make_shared<const service::errors::ResponseError>(
      service::errors::NewResponse(401, auth_ns::kStoreUnavailable, nullptr, "store错误,%s", std::string("EOF")))));
  EXPECT_FALSE(
      TokenBatcher::Unchecked(std::make_shared<const service::errors::ResponseError>(auth_ns::ErrInvalidToken)));
  EXPECT_FALSE(TokenBatcher::Unchecked(nullptr));
}

TEST(TokenBatcher, StopAnswersWhatWaitsAndWhatIsAskedLaterAsUnchecked) {
  FakeAuther auth;
  TokenBatcher batcher(auth);
  int registry = 0;
  auto state = batcher.Watch(&registry, "p", "a");
  auth.Hold(true);
  const std::int64_t stamped = TokenBatcher::Now();
  auto held = Check(batcher, "h");
  ASSERT_TRUE(auth.WaitRounds(1));
  std::promise<void> ready;
  EXPECT_FALSE(batcher.AnswerOrWait(state, stamped, INT64_MIN, [&] { ready.set_value(); }));
  std::thread stop([&] { batcher.Stop(); });
  // Stopped once a check is answered at once (no round runs for it).
  bool stopped = false;
  for (int i = 0; i < 5000 && !stopped; ++i) {
    auto probe = Check(batcher, "probe");
    stopped = probe.wait_for(1ms) == std::future_status::ready && probe.get() == "store错误,context canceled";
  }
  EXPECT_TRUE(stopped) << "Stop never took effect";
  auth.Hold(false);
  stop.join();
  ASSERT_EQ(ready.get_future().wait_for(0s), std::future_status::ready) << "a waiter was left waiting";
  EXPECT_EQ(AnswerText(*state, stamped), "store错误,context canceled");
  EXPECT_EQ(Result(held), "") << "the round in progress still answers";
  EXPECT_EQ(Result(Check(batcher, "late")), "store错误,context canceled");
  // A value taken after the stop: answered at once, never left waiting.
  const std::int64_t later = TokenBatcher::Now();
  bool told = false;
  std::optional<service::errors::Error> after = batcher.AnswerOrWait(state, later, INT64_MIN, [&] { told = true; });
  if (!after && told) after = state->AnswerSince(later);
  ASSERT_TRUE(after.has_value()) << "a value taken after the stop waits for a round that never comes";
  EXPECT_TRUE(TokenBatcher::Unchecked(*after));
}

}  // namespace
}  // namespace app::api
