// The misses of the read-through caches: concurrent misses of one key share
// one fetch (the first caller's), and a failed fetch answers for its key a
// little while (kFailureMemory), so that the messages of a record behind one
// whose lookup waited out its deadline fail at once with the same error
// instead of each waiting a deadline of its own.
//
// A fetch that failed because its caller's context was cancelled (the
// caller went, the dependency did not fail) is not remembered: a caller
// waiting for it fetches again itself.
//
// Threads: Do from any thread. The fetch runs on the first caller's thread;
// the others block until it ends or their own context does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/cache/store.h"
#include "service/context/context.h"
#include "service/fmtx/fmtx.h"

namespace service::cache {

// Short against an entry's 60 s, so that a dependency back from a blip is
// asked again soon; long enough that a record's messages arriving every
// fraction of a second behind a lookup that failed are not each sent to the
// dependency again.
inline constexpr Clock::duration kFailureMemory = std::chrono::seconds(5);

namespace detail {
// How many callers wait for another's fetch now, over all caches (tests
// await it).
std::size_t FlightWaiters();
void AddFlightWaiters(int n);
}  // namespace detail

template <class V>
class Flights {
 public:
  using Ptr = std::shared_ptr<const V>;

  // The value fetch gives for key, fetched by one caller at a time: another
  // caller waits for that fetch and gets its value or its error, or, when
  // its own context ends first, waitFailure around the context's error. A
  // failure is thrown again, at once, to the callers of that key for
  // kFailureMemory after it. fetch stores what it finds itself.
  template <class Fetch>
  Ptr Do(const context::Context& ctx, const std::string& key, const char* waitFailure, Fetch&& fetch) {
    for (;;) {
      std::shared_ptr<Flight> f;
      bool lead = false;
      {
        std::lock_guard lock(s_->mu);
        const auto now = Now();
        ForgetExpired(now);
        std::shared_ptr<Flight>& slot = s_->flights[key];
        if (slot && slot->state == State::kFailed && slot->until <= now) slot.reset();
        if (!slot) {
          slot = std::make_shared<Flight>();
          lead = true;
        } else if (slot->state == State::kFailed) {
          std::rethrow_exception(slot->error);
        }
        f = slot;
      }
      if (lead) return Lead(ctx, key, f, fetch);
      if (auto value = Wait(ctx, f, waitFailure)) return *value;
    }
  }

 private:
  enum class State { kRunning, kDone, kFailed, kAbandoned };
  struct Flight {
    std::condition_variable cv;
    State state = State::kRunning;
    Ptr value;
    std::exception_ptr error;
    Clock::time_point until;
  };
  struct Shared {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
    std::deque<std::pair<Clock::time_point, std::string>> failed;  // in the order they expire
  };

  template <class Fetch>
  Ptr Lead(const context::Context& ctx, const std::string& key, const std::shared_ptr<Flight>& f, Fetch& fetch) {
    Ptr value;
    try {
      value = fetch();
    } catch (...) {
      std::lock_guard lock(s_->mu);
      if (ctx.Err() == "context canceled") {
        f->state = State::kAbandoned;
        Release(key, f);
      } else {
        f->state = State::kFailed;
        f->error = std::current_exception();
        f->until = Now() + kFailureMemory;
        s_->failed.emplace_back(f->until, key);
      }
      f->cv.notify_all();
      throw;
    }
    std::lock_guard lock(s_->mu);
    f->state = State::kDone;
    f->value = value;
    Release(key, f);
    f->cv.notify_all();
    return value;
  }

  // The flight's value, its error thrown, or none when it was abandoned.
  std::optional<Ptr> Wait(const context::Context& ctx, const std::shared_ptr<Flight>& f, const char* waitFailure) {
    // Registered before the lock: it runs at once when ctx is already done.
    auto forget = ctx.AfterDone([s = s_, f] {
      std::lock_guard lock(s->mu);
      f->cv.notify_all();
    });
    const auto deadline = ctx.Deadline();
    std::unique_lock lock(s_->mu);
    detail::AddFlightWaiters(1);
    while (f->state == State::kRunning && !ctx.Done()) {
      if (deadline) {
        f->cv.wait_until(lock, *deadline);
      } else {
        f->cv.wait(lock);
      }
    }
    detail::AddFlightWaiters(-1);
    const State state = f->state;
    lock.unlock();
    forget();
    switch (state) {
      case State::kDone: return f->value;
      case State::kFailed: std::rethrow_exception(f->error);
      case State::kAbandoned: return std::nullopt;
      case State::kRunning: break;
    }
    throw std::runtime_error(fmtx::Sprintf(waitFailure, ctx.Err()));
  }

  // Under the lock.
  void Release(const std::string& key, const std::shared_ptr<Flight>& f) {
    auto it = s_->flights.find(key);
    if (it != s_->flights.end() && it->second == f) s_->flights.erase(it);
  }
  void ForgetExpired(Clock::time_point now) {
    while (!s_->failed.empty() && s_->failed.front().first <= now) {
      auto it = s_->flights.find(s_->failed.front().second);
      if (it != s_->flights.end() && it->second->state == State::kFailed && it->second->until <= now) {
        s_->flights.erase(it);
      }
      s_->failed.pop_front();
    }
  }

  // Shared with the wake-ups that a waiter's context may still run after it
  // has gone.
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// A cache's local store with the flights of its misses.
template <class V>
struct FlightStore {
  Store<V> store;
  Flights<V> flights;

  // The unexpired value under key, else the one fetch gives and stores
  // (Flights::Do).
  template <class Fetch>
  std::shared_ptr<const V> Get(const context::Context& ctx, const std::string& key, const char* waitFailure,
                               Fetch&& fetch) {
    if (auto hit = store.Get(key)) return hit;
    return flights.Do(ctx, key, waitFailure, [&]() -> std::shared_ptr<const V> {
      // A fetch that ended since the miss above has stored its value.
      if (auto hit = store.Get(key)) return hit;
      return fetch();
    });
  }
};

}  // namespace service::cache
