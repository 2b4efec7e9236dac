/*
 * Answers token checks in rounds on one thread: what was requested while the last round ran is
 * gathered, its distinct tokens go to the authority in one call, and the answers are handed out.
 * States from Watch keep their latest answer and wake waiters through Keep, while Check asks once
 * and keeps nothing. A round is dated by its start, and an answer serves a value only if its round
 * started no earlier than that value. The batcher's lock guards slots and requests, each state's
 * own lock guards its answer and waiters, and callbacks run with neither held.
 */
#include "internal/app/api/lanes/token_batcher.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "service/context/context.h"
#include "service/errors/response_error.h"
#include "service/pkg/auth/auther.h"
#include "service/pkg/auth/errors.h"

namespace app::api {

namespace auth = service::pkg::auth;
namespace errors = service::errors;

namespace {

// What the authority answers when its revocation store cannot be asked.
errors::Error StoreFailure(const char* cause) {
  // The code is the one Unchecked looks for, so answers given for a stop or a timeout count as not
  // checked rather than as refusals.
  return std::make_shared<const errors::ResponseError>(
      errors::NewResponse(401, auth::kStoreUnavailable, nullptr, "store错误,%s", std::string(cause)));
}

}  // namespace

// Gives the earliest round start that would do, or nothing when the kept answer does. A refusal
// only has to cover `since`; a pass must also be as recent as `fresh`. With a round at 100, since
// 90 and fresh 120, a pass yields 120 while a refusal is returned as it stands.
std::optional<std::int64_t> TokenState::NeedLocked(std::int64_t since, std::int64_t fresh) const {
  if (checked_at_ < since) return since;
  if (!error_ && checked_at_ < fresh) return fresh;
  return std::nullopt;
}

// An empty optional means no usable answer; a null error inside it means the token passed.
std::optional<errors::Error> TokenState::AnswerSince(std::int64_t since, std::int64_t fresh) {
  std::lock_guard g(mu_);
  if (NeedLocked(since, fresh)) return std::nullopt;
  return error_;
}

std::optional<errors::Error> TokenState::AnswerOrNotify(std::int64_t since, std::int64_t fresh,
                                                        std::function<void()> ready, std::int64_t& need) {
  // Looking and queuing under one lock leaves no gap in which a Keep could pass the waiter by.
  // `need` is written only when the caller has to wait.
  std::lock_guard g(mu_);
  const std::optional<std::int64_t> needed = NeedLocked(since, fresh);
  if (!needed) return error_;
  need = *needed;
  waiters_.push_back(Waiter{need, std::move(ready)});
  return std::nullopt;
}

std::optional<errors::Error> TokenState::Latest() {
  std::lock_guard g(mu_);
  if (checked_at_ == INT64_MIN) return std::nullopt;
  return error_;
}

void TokenState::Keep(std::int64_t started, errors::Error error) {
  std::vector<Waiter> answered;
  {
    std::lock_guard g(mu_);
    // Rounds may report out of order, and an older one must not replace a newer answer. No waiter
    // is stranded by returning: those queued always need a start later than checked_at_.
    if (started <= checked_at_) return;
    checked_at_ = started;
    error_ = std::move(error);
    // Waiters for a later value (from after the round began) stay.
    auto later = std::partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.since <= started; });
    answered.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(later));
    waiters_.erase(waiters_.begin(), later);
  }
  // Run after the lock is released, since a callback may ask this state again.
  for (Waiter& w : answered) w.ready();
}

std::int64_t TokenBatcher::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool TokenBatcher::Unchecked(const errors::Error& answer) {
  if (!answer) return false;
  const auto* response = errors::As<errors::ResponseError>(*answer);
  return response != nullptr && response->Code == auth::kStoreUnavailable;
}

errors::Error TokenBatcher::Late() { return StoreFailure("context deadline exceeded"); }

// The thread may enter Loop before the constructor returns, so the members it uses must be
// declared ahead of thread_.
TokenBatcher::TokenBatcher(const auth::Auther& auth, std::chrono::milliseconds deadline, std::string store)
    : auth_(auth), deadline_(deadline), store_(std::move(store)), thread_([this] { Loop(); }) {}

TokenBatcher::~TokenBatcher() { Stop(); }

void TokenBatcher::Stop() {
  {
    std::lock_guard g(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
  // Joining first lets a round in progress deliver its own answers; whatever is left is then
  // answered as cancelled. Callbacks run on this thread, so Stop must not be called from one.
  if (thread_.joinable()) thread_.join();
  AnswerAll(StoreFailure("context canceled"));
}

void TokenBatcher::AnswerAll(const errors::Error& error) {
  std::vector<std::shared_ptr<TokenState>> states;
  std::vector<Waiter> asked;
  {
    std::lock_guard g(mu_);
    for (auto& [key, slot] : slots_) {
      slot.requested = false;
      for (auto& [token, watched] : slot.watched) {
        if (auto s = watched.lock()) states.push_back(std::move(s));
      }
    }
    requested_.clear();
    asked.swap(asked_);
  }
  const std::int64_t now = Now();
  // Dated now, the error also replaces a pass kept earlier. The shared pointers hold the states
  // alive outside the lock.
  for (const auto& s : states) s->Keep(now, error);
  for (Waiter& w : asked) w.done(error);
}

std::shared_ptr<TokenState> TokenBatcher::Watch(const void* group, const std::string& project, std::string token) {
  std::lock_guard g(mu_);
  auto [it, fresh] = slots_.try_emplace({group, project});
  if (fresh) it->second.key = &it->first;
  // Looked up before the token is moved into the new state below. The map holds weak pointers, so
  // connections with the same token share one state for as long as one of them keeps it.
  std::weak_ptr<TokenState>& watched = it->second.watched[token];
  if (auto state = watched.lock()) return state;
  auto state = std::make_shared<TokenState>(std::move(token));
  state->slot_ = &it->second;
  watched = state;
  return state;
}

void TokenBatcher::RequestLocked(Slot& slot) {
  if (slot.requested) return;
  slot.requested = true;
  requested_.push_back(&slot);
  // Only the first request needs to wake the thread: later ones find it already woken, or busy and
  // about to test the lists before it sleeps.
  if (requested_.size() == 1) wake_.notify_one();
}

void TokenBatcher::Request(const void* group, std::string_view project) {
  std::lock_guard g(mu_);
  if (stopped_) return;
  auto it = slots_.find(std::pair<const void*, std::string_view>(group, project));
  if (it != slots_.end()) RequestLocked(it->second);
}

std::optional<errors::Error> TokenBatcher::AnswerOrWait(const std::shared_ptr<TokenState>& state, std::int64_t since,
                                                        std::int64_t fresh, std::function<void()> ready) {
  // Set by Watch before the state was handed out, never changed.
  if (state->slot_ == nullptr) throw std::logic_error("token state not watched");
  std::int64_t need = since;
  if (auto answer = state->AnswerOrNotify(since, fresh, std::move(ready), need)) return answer;
  auto& slot = *static_cast<Slot*>(state->slot_);
  // Without the lock when a round that covers the value is coming: one that
  // took the state after the value arrived, or one requested (the value's
  // own fan-out asks before it offers, and the round takes every state
  // watched when it begins). Most waits are of this kind.
  if (state->taken_at_ >= need || slot.requested) return std::nullopt;
  bool stopped = false;
  {
    std::lock_guard g(mu_);
    stopped = stopped_;
    // A round that took the state after the value arrived answers it; a
    // requested one will take it, since the state is watched.
    if (!stopped && state->taken_at_ < need) RequestLocked(slot);
  }
  // The waiter is already queued and no round will come, so it is answered here, its callback
  // running on the calling thread.
  if (stopped) state->Keep(Now(), StoreFailure("context canceled"));
  return std::nullopt;
}

void TokenBatcher::Check(std::string token, Done done) {
  {
    std::lock_guard g(mu_);
    if (!stopped_) {
      asked_.push_back(Waiter{std::move(token), std::move(done)});
      if (asked_.size() == 1) wake_.notify_one();
      return;
    }
  }
  done(StoreFailure("context canceled"));
}

std::vector<errors::Error> TokenBatcher::CheckAll(const std::vector<std::string>& tokens, std::int64_t started) const {
  std::vector<errors::Error> answers;
  {
    // Not under any one connection's context: a connection that ends must
    // not fail the others' checks.
    auto [ctx, cancel] = service::context::Background().WithTimeout(deadline_);
    try {
      answers = auth_.CheckTokens(ctx, tokens);
    } catch (...) {
      // A throw from the call becomes the answer for every token of the round.
      answers.assign(tokens.size(), errors::CurrentError());
    }
    cancel();
  }
  answers.resize(tokens.size());
  // Measured from the round's start. With a deadline of 10 s and answers in after 11 s, passes
  // turn into Late() while refusals stay.
  if (Now() - started > std::chrono::nanoseconds(deadline_).count()) {
    const errors::Error late = Late();
    for (errors::Error& a : answers) {
      if (!a) a = late;
    }
  }
  for (const errors::Error& a : answers) {
    if (!Unchecked(a)) continue;
    std::lock_guard lock(cause_mu_);
    unchecked_cause_ = a->what();
    break;
  }
  return answers;
}

void TokenBatcher::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || !requested_.empty() || !asked_.empty(); });
    if (stopped_) return;
    std::vector<Slot*> slots;
    // Swapping empties the lists under the lock, so what is requested during the call below falls
    // to the next round.
    slots.swap(requested_);
    std::vector<Waiter> asked;
    asked.swap(asked_);
    // After every request taken: the round covers every value stamped before one.
    const std::int64_t started = Now();
    std::vector<std::string> tokens;
    std::unordered_map<std::string, std::size_t> index;
    auto token_index = [&](const std::string& token) {
      // A token held by several slots or askers is sent once: watched A and A, then asked B and A,
      // give tokens [A, B] with positions 0, 0 and 1, 0.
      auto [it, fresh] = index.try_emplace(token, tokens.size());
      if (fresh) tokens.push_back(token);
      return it->second;
    };
    std::vector<std::pair<std::shared_ptr<TokenState>, std::size_t>> states;
    for (Slot* slot : slots) {
      slot->requested = false;
      for (auto t = slot->watched.begin(); t != slot->watched.end();) {
        std::shared_ptr<TokenState> state = t->second.lock();
        if (!state) {
          // Tokens whose last holder has gone are dropped here, when a round visits their slot.
          t = slot->watched.erase(t);
          continue;
        }
        state->taken_at_ = started;
        states.emplace_back(std::move(state), token_index(t->first));
        ++t;
      }
      // No connection watches it any more (a live state keeps its slot).
      if (slot->watched.empty()) slots_.erase(*slot->key);
    }
    std::vector<std::size_t> asked_at;
    asked_at.reserve(asked.size());
    for (const Waiter& w : asked) asked_at.push_back(token_index(w.token));
    // The call can take up to the deadline, and Watch, Request and Check must not wait for it.
    lock.unlock();

    if (!tokens.empty()) {
      const std::vector<errors::Error> answers = CheckAll(tokens, started);
      // Kept under the start, not the end: a value that came during the call is not covered by it
      // and waits for another round.
      for (const auto& [state, at] : states) state->Keep(started, answers[at]);
      for (std::size_t i = 0; i < asked.size(); ++i) asked[i].done(answers[asked_at[i]]);
    }
    // Released before locking again, because dropping the last reference to a state or callback
    // can run destructors that should not run under the lock.
    states.clear();
    asked.clear();
    lock.lock();
  }
}

}  // namespace app::api
