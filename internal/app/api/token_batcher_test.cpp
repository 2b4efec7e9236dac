/*
 * Runs the batcher against a fake authority that records every list of tokens it is asked about.
 * The fake can block inside CheckTokens, throw, or report tokens as revoked, which lets a test
 * decide what is in flight when more checks arrive. Checks turns callbacks into futures with a
 * time limit, and AnswerText reads a state as text. Tests that call Check need a thread pool,
 * while the fan-out test calls Round on its own thread.
 */
#include "internal/app/api/token_batcher.h"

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
#include <vector>

#include "service/pkg/auth/auther.h"

namespace app::api {
namespace {

using namespace std::chrono_literals;

// Answers from a set of revoked tokens and records each round; can hold a
// round until the test lets it go.
class FakeAuther : public service::pkg::auth::Auther {
 public:
  std::vector<service::errors::Error> CheckTokens(const service::context::Context&,
                                              const std::vector<std::string>& tokens) const override {
    std::unique_lock g(mu_);
    // Recorded and announced before the wait below, so WaitRounds can return while this call is
    // still blocked.
    rounds_.push_back(tokens);
    cv_.notify_all();
    // Waiting releases mu_, so Revoke and Hold can run during a held round. The revoked set is
    // read only afterwards, so a held round also sees tokens revoked meanwhile.
    cv_.wait(g, [&] { return !hold_; });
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
  bool WaitRounds(std::size_t n) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 5s, [&] { return rounds_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Rounds() const {
    std::lock_guard g(mu_);
    return rounds_;
  }

 private:
  // Mutable because CheckTokens is const yet has to lock, wait and record.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::vector<std::string>> rounds_;
  std::set<std::string> revoked_;
  bool hold_ = false;
  bool broken_ = false;
};

// The error text a check ends with; "" when it passed.
class Checks {
 public:
  Checks(TokenBatcher& b, boost::asio::thread_pool& pool) : b_(b), pool_(pool) {}
  std::shared_future<std::string> Check(const std::string& token) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto p = std::make_shared<std::promise<std::string>>();
    std::shared_future<std::string> f = p->get_future().share();
    b_.Check(token, pool_.get_executor(),
             [p](const service::errors::Error& e) { p->set_value(e ? e->what() : std::string()); });
    return f;
  }
  static std::string Result(const std::shared_future<std::string>& f) {
    // A lost callback shows up as a readable mismatch instead of hanging the test.
    if (f.wait_for(5s) != std::future_status::ready) return "<no answer within 5 s>";
    return f.get();
  }

 private:
  TokenBatcher& b_;
  boost::asio::thread_pool& pool_;
};

TEST(TokenBatcher, ChecksMadeDuringARoundShareTheNextOneEachDistinctTokenAskedOnceAndAnsweredByItsOwnResult) {
  boost::asio::thread_pool pool(4);
  FakeAuther auth;
  auto batcher = std::make_shared<TokenBatcher>(auth);
  Checks checks(*batcher, pool);

  // Set before the first check, or round 1 could finish before the later checks are queued.
  auth.Hold(true);
  auto first = checks.Check("a");
  ASSERT_TRUE(auth.WaitRounds(1)) << "the first check started no round";
  // Asked while round 1 runs, after "b" was revoked: round 2 must see it.
  auth.Revoke("b");
  std::vector<std::pair<std::string, std::shared_future<std::string>>> later;
  // All 150 checks queue up behind the held round, so the next round takes them in one swap and
  // asks about just a, b and c.
  for (int i = 0; i < 50; ++i) {
    for (const char* t : {"a", "b", "c"}) later.emplace_back(t, checks.Check(t));
  }
  auth.Hold(false);

  EXPECT_EQ(Checks::Result(first), "");
  for (const auto& [token, f] : later) {
    EXPECT_EQ(Checks::Result(f), token == "b" ? "revoked b" : "") << "token " << token;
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
  // Ends the worker's run while auth, which the batcher holds by reference, still exists.
  pool.join();
}

TEST(TokenBatcher, AnAuthorityThatFailsFailsEveryCheckOfItsRoundAndTheNextRoundStillRuns) {
  boost::asio::thread_pool pool(2);
  FakeAuther auth;
  auto batcher = std::make_shared<TokenBatcher>(auth);
  Checks checks(*batcher, pool);
  auth.Break();
  EXPECT_EQ(Checks::Result(checks.Check("a")), "store down");
  // Made only after the first check was answered, so it cannot belong to the failed round and
  // needs another one.
  EXPECT_EQ(Checks::Result(checks.Check("b")), "store down") << "a failed round left the batcher stuck";
  pool.join();
}


// What a connection that took a value stamped `since` would do without asking.
std::string AnswerText(TokenState& state, std::int64_t since) {
  std::optional<service::errors::Error> a = state.AnswerSince(since);
  // Two levels: an empty optional means no recent enough answer, while a null error inside it
  // means the token passed.
  if (!a) return "<ask>";
  return *a ? (*a)->what() : "";
}

TEST(TokenBatcher, AFanOutRoundAnswersTheValuesThatArrivedBeforeItAndNoLaterOne) {
  FakeAuther auth;
  auto batcher = std::make_shared<TokenBatcher>(auth);
  // Only the addresses matter, as group keys; the values are never read.
  int registry = 0, other = 0;
  auto a1 = batcher->Watch(&registry, "p", "a");
  auto a2 = batcher->Watch(&registry, "p", "a");
  auto b = batcher->Watch(&registry, "p", "b");
  auto elsewhere = batcher->Watch(&other, "p", "c");
  auto other_project = batcher->Watch(&registry, "q", "d");

  // Taken before Round reads its own start time, so that round's answers cover it.
  const std::int64_t before = TokenBatcher::Now();
  EXPECT_EQ(AnswerText(*a1, before), "<ask>") << "no round has run yet";
  auth.Revoke("b");
  batcher->Round(&registry, "p");
  EXPECT_EQ(AnswerText(*a1, before), "");
  EXPECT_EQ(AnswerText(*a2, before), "");
  EXPECT_EQ(AnswerText(*b, before), "revoked b");
  EXPECT_EQ(AnswerText(*elsewhere, before), "<ask>") << "a round checked another registry's connection";
  EXPECT_EQ(AnswerText(*other_project, before), "<ask>") << "a round checked another project's connection";
  // A value that arrived after the round needs a round of its own: a token
  // revoked in between must not pass on the old answer.
  const std::int64_t after = TokenBatcher::Now();
  EXPECT_EQ(AnswerText(*a1, after), "<ask>");
  // Revoked after the first round answered, so only the second round can report it.
  auth.Revoke("a");
  batcher->Round(&registry, "p");
  EXPECT_EQ(AnswerText(*a1, after), "revoked a");
  const auto rounds = auth.Rounds();
  ASSERT_EQ(rounds.size(), 2u);
  // Compared as sets because the tokens come out of an unordered map in no fixed order.
  EXPECT_EQ(std::set<std::string>(rounds[0].begin(), rounds[0].end()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(rounds[0].size(), 2u) << "a token watched twice was asked about twice";

  // Connections that ended are no longer checked; a registry without any costs no call.
  a1.reset();
  a2.reset();
  b.reset();
  // All three states have expired, so Round removes their tokens and returns before calling the
  // authority; the count stays at 2.
  batcher->Round(&registry, "p");
  EXPECT_EQ(auth.Rounds().size(), 2u);
}

TEST(TokenBatcher, AnAskedRoundKeepsItsAnswerForTheConnectionsLaterValues) {
  boost::asio::thread_pool pool(2);
  FakeAuther auth;
  auto batcher = std::make_shared<TokenBatcher>(auth);
  int registry = 0;
  auto state = batcher->Watch(&registry, "p", "a");
  const std::int64_t since = TokenBatcher::Now();
  std::promise<void> done;
  // Run stores the answer in the state before it invokes the callback, so once the future is ready
  // the state can be read without further waiting.
  batcher->Check("a", pool.get_executor(), [&](const service::errors::Error&) { done.set_value(); }, state);
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(AnswerText(*state, since), "");
  // This moment is later than the round's start, so the kept answer no longer covers it.
  EXPECT_EQ(AnswerText(*state, TokenBatcher::Now()), "<ask>");
  // The callback refers to the local promise, so the worker has to finish before the promise is
  // destroyed.
  pool.join();
}

}  // namespace
}  // namespace app::api
