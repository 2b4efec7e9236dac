/*
 * Checks tokens against the authority in batches. Round, for watched tokens, and Run, for queued
 * checks, both read the clock first, pass distinct tokens to CheckAll with no lock held, and store
 * each answer in a TokenState under that start time. Watch fills the map that Round reads, and
 * Check fills the queue that Run drains, each pair under its own mutex.
 */
#include "internal/app/api/token_batcher.h"

#include <chrono>
#include <unordered_map>
#include <utility>

#include "service/context/context.h"
#include "service/pkg/auth/auther.h"

namespace app::api {

std::optional<service::errors::Error> TokenState::AnswerSince(std::int64_t since) {
  std::lock_guard g(mu_);
  // With an answer from a round begun at 100, since 100 gets that answer and since 101 gets
  // nothing.
  if (checked_at_ < since) return std::nullopt;
  return error_;
}

void TokenState::Keep(std::int64_t started, service::errors::Error error) {
  std::lock_guard g(mu_);
  // Rounds can overlap: one begun at 100 may finish after one begun at 200, and its older answer
  // is dropped here.
  if (started <= checked_at_) return;
  checked_at_ = started;
  error_ = std::move(error);
}

std::int64_t TokenBatcher::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<service::errors::Error> TokenBatcher::CheckAll(const std::vector<std::string>& tokens) const {
  std::vector<service::errors::Error> errors;
  try {
    // Not under any one connection's context: a connection that ends must
    // not fail the others' checks.
    errors = auth_.CheckTokens(service::context::Background(), tokens);
  } catch (...) {
    errors.assign(tokens.size(), service::errors::CurrentError());
  }
  errors.resize(tokens.size());
  return errors;
}

std::shared_ptr<TokenState> TokenBatcher::Watch(const void* group, const std::string& project, std::string token) {
  // Copies the token, since the map lookup below moves from it.
  auto state = std::make_shared<TokenState>(token);
  std::lock_guard g(watch_mu_);
  auto& list = watched_[{group, project}][std::move(token)];
  std::erase_if(list, [](const std::weak_ptr<TokenState>& w) { return w.expired(); });
  list.push_back(state);
  return state;
}

void TokenBatcher::Round(const void* group, const std::string& project) {
  // Read before the tokens are collected, so the stamp is never later than the check itself.
  const std::int64_t started = Now();
  std::vector<std::string> tokens;
  std::vector<std::vector<std::shared_ptr<TokenState>>> live;  // per token
  {
    std::lock_guard g(watch_mu_);
    auto it = watched_.find({group, project});
    if (it == watched_.end()) return;
    for (auto t = it->second.begin(); t != it->second.end();) {
      std::vector<std::shared_ptr<TokenState>> states;
      std::erase_if(t->second, [&](const std::weak_ptr<TokenState>& w) {
        // The strong pointer keeps the state alive until Keep, after the lock is released.
        auto s = w.lock();
        if (!s) return true;
        states.push_back(std::move(s));
        return false;
      });
      if (states.empty()) {
        t = it->second.erase(t);
        continue;
      }
      tokens.push_back(t->first);
      live.push_back(std::move(states));
      ++t;
    }
    if (it->second.empty()) watched_.erase(it);
  }
  if (tokens.empty()) return;
  const std::vector<service::errors::Error> errors = CheckAll(tokens);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (const auto& state : live[i]) state->Keep(started, errors[i]);
  }
}

void TokenBatcher::Check(std::string token, boost::asio::thread_pool::executor_type workers, Done done,
                         std::shared_ptr<TokenState> state) {
  bool start = false;
  {
    std::lock_guard g(mu_);
    pending_.push_back(Waiter{std::move(token), std::move(done), std::move(state)});
    // Only the Check that finds no run active posts one; the others rely on its loop.
    start = !running_;
    running_ = true;
  }
  if (start) boost::asio::post(workers, [self = shared_from_this()] { self->Run(); });
}

void TokenBatcher::Run() {
  for (;;) {
    std::vector<Waiter> round;
    {
      std::lock_guard g(mu_);
      // Testing for empty and clearing running_ share one lock hold; otherwise a Check in between
      // would queue a waiter that no run picks up.
      if (pending_.empty()) {
        running_ = false;
        return;
      }
      round.swap(pending_);
    }
    const std::int64_t started = Now();
    std::vector<std::string> tokens;
    std::vector<std::size_t> slot(round.size());
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < round.size(); ++i) {
      // Waiters a, b, a give tokens {a, b} and slots 0, 1, 0.
      auto [it, fresh] = index.try_emplace(round[i].token, tokens.size());
      if (fresh) tokens.push_back(round[i].token);
      slot[i] = it->second;
    }
    const std::vector<service::errors::Error> errors = CheckAll(tokens);
    for (std::size_t i = 0; i < round.size(); ++i) {
      // Kept before the callback, so whoever it wakes finds the answer in the state.
      if (round[i].state) round[i].state->Keep(started, errors[slot[i]]);
      round[i].done(errors[slot[i]]);
    }
  }
}

}  // namespace app::api
