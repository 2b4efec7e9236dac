/*
 * Holds what the local caches share: a replaceable clock, a process-wide byte budget, and the key
 * and Redis helpers. A store reports each new entry to the budget, which evicts the oldest
 * entries, from whichever store, while the total is over the limit. Redis failures are turned into
 * errors with a fixed message around the original text.
 */
#include "service/cache/cache.h"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "service/cache/flight.h"
#include "service/cache/store.h"
#include "service/fmtx/fmtx.h"
#include "service/redisdb/client.h"
#include "service/util/trim/trim.h"

namespace service::cache {

namespace {

struct TestClock {
  std::atomic<bool> set{false};
  std::mutex mu;
  std::function<Clock::time_point()> now;
};

// Never destroyed: the stores' sweep threads may read it while the
// process's statics go.
TestClock& testClock() {
  static auto* c = new TestClock;
  return *c;
}

}  // namespace

Clock::time_point Now() {
  TestClock& c = testClock();
  // With no test clock set, this load is the whole cost and no lock is taken.
  if (!c.set.load(std::memory_order_acquire)) return Clock::now();
  std::lock_guard lock(c.mu);
  // Tested again because the clock may have been removed between the load above and the lock.
  return c.now ? c.now() : Clock::now();
}

void SetClock(std::function<Clock::time_point()> now) {
  TestClock& c = testClock();
  std::lock_guard lock(c.mu);
  c.set.store(static_cast<bool>(now), std::memory_order_release);
  c.now = std::move(now);
}

void HandBack(std::size_t removed) {
  // About a second of a busy record flood's entries; a sweep of a few
  // entries leaves the allocator as it is.
  constexpr std::size_t kHandBackAfter = 1000;
  if (removed >= kHandBackAfter) util::trim::Soon();
}

namespace detail {

Budget& TheBudget() {
  static Budget b;
  return b;
}

// Eviction follows arrival order, not use. The new note is queued before the check, so an entry
// larger than the whole limit can push out everything before it and then itself. Callers must not
// hold their store's lock here.
void Budget::Came(Evictable* store, const std::string& key, std::uint64_t gen, Clock::time_point expires) {
  std::lock_guard lock(mu_);
  order_.push_back(Note{store, key, gen, expires});
  // The store's lock is taken under this one, never the other way round.
  while (Held() > Limit() && !order_.empty()) {
    Note oldest = std::move(order_.front());
    order_.pop_front();
    oldest.store->Evict(oldest.key, oldest.gen);
  }
}

// Stops at the first note still alive, so with expiries 30 and 10 in the queue, a call at 20
// removes nothing; the second note waits until it reaches the front.
void Budget::Prune(Clock::time_point now) {
  std::lock_guard lock(mu_);
  while (!order_.empty() && order_.front().expires <= now) order_.pop_front();
}

// Notes hold plain pointers, so a store must be forgotten before it is destroyed, or a later Came
// would call Evict on a dead object.
void Budget::Forget(const Evictable* store) {
  std::lock_guard lock(mu_);
  std::erase_if(order_, [store](const Note& n) { return n.store == store; });
}

}  // namespace detail

void SetLocalBytes(std::size_t bytes) { detail::TheBudget().SetLimit(bytes); }
std::size_t LocalBytes() { return detail::TheBudget().Limit(); }
std::size_t LocalBytesHeld() { return detail::TheBudget().Held(); }

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string key;
  // A flag and not a test for an empty key, so that empty parts keep their place: {"", "b"} gives
  // ":b".
  bool first = true;
  for (auto p : parts) {
    if (!first) key += ':';
    first = false;
    key += p;
  }
  return key;
}

// A colon is refused in any part, since "a:b" would read the same as the parts "a" and "b". The
// reserved words are refused only for ids; "user" remains valid as a kind.
void CheckKeyPart(std::string_view part, bool id) {
  static constexpr std::array<std::string_view, 7> kWords{"table", "user", "dept", "role",
                                                           "lock", "system_variable", "loginInfo"};
  bool bad = part.find(':') != std::string_view::npos;
  for (auto w : kWords) bad = bad || (id && part == w);
  if (bad) throw std::invalid_argument(fmtx::Sprintf("缓存键无效,%s", std::string(part)));
}

std::optional<std::string> ReadField(const context::Context& ctx, redisdb::Client& redis, const std::string& key,
                                     const std::string& field) {
  try {
    return UnderRedisTimeout(ctx, [&](const context::Context& c) { return redis.HGet(c, key, field); });
  } catch (const std::exception& e) {
    // A missing key or field is an ordinary miss, not an error.
    if (redisdb::IsNil(e)) return std::nullopt;
    throw std::runtime_error(fmtx::Sprintf("查询内存数据库错误,%s", std::string(e.what())));
  }
}

void Update(const context::Context& ctx, redisdb::Client& redis, const std::string& project,
            const std::string& kind, const std::string& id, const std::string& bytes) {
  Wrapped("更新缓存数据错误, %v", [&] {
    UnderRedisTimeout(ctx, [&](const context::Context& c) { redis.HMSet(c, Key({project, kind}), {{id, bytes}}); });
  });
}

namespace detail {

namespace {
std::atomic<std::size_t> flight_waiters{0};
}  // namespace

std::size_t FlightWaiters() { return flight_waiters.load(); }
// A negative n lowers the count: converted to an unsigned type, -1 wraps to the largest value, and
// adding that subtracts one.
void AddFlightWaiters(int n) { flight_waiters.fetch_add(static_cast<std::size_t>(n)); }

// Call only from inside a catch block: a bare throw with no exception in flight terminates the
// process. Exceptions not derived from std::exception pass through unchanged.
void Rethrow(const char* format) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmtx::Sprintf(format, std::string(e.what())));
  }
}

}  // namespace detail

}  // namespace service::cache
