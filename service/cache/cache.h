// What the read-through caches share: their keys, the checks of the ids
// that build a Redis key, the Redis field read and Update, the write of one
// object into its kind's hash.
//
// Keys, local and Redis, are their parts joined with ":" (project first).
// An id from outside that becomes a key part must not reach another hash
// (the login information above all): a key part holding ":" or equal to a
// fixed word of the scheme is refused.
//
// Threads: plain functions; the Redis calls block the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "service/context/context.h"

namespace service::redisdb {
class Client;
}  // namespace service::redisdb

namespace service::cache {

// The parts joined with ":".
std::string Key(std::initializer_list<std::string_view> parts);

// Throws std::invalid_argument "缓存键无效,<part>" when part holds ":" or, when
// `id`, is one of the scheme's words ("table", "user", "dept", "role",
// "lock", "system_variable", "loginInfo").
void CheckKeyPart(std::string_view part, bool id = true);

// The deadline of each Redis call of a lookup, within the caller's own.
// Redis answers in well under a millisecond: a call that takes this long is
// a Redis that stopped answering, and the lookup goes on to its failure
// handling instead of holding its message for the caller's whole deadline
// (a live value is shown as it came, not seconds late).
inline constexpr std::chrono::milliseconds kRedisTimeout{1000};

// fn(a context under ctx that ends after kRedisTimeout at most).
template <class F>
auto UnderRedisTimeout(const context::Context& ctx, F&& fn) -> decltype(fn(ctx)) {
  auto [short_ctx, cancel] = ctx.WithTimeout(kRedisTimeout);
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } at_end{std::move(cancel)};
  return fn(short_ctx);
}

// The field of the hash, or none when the hash or the field is missing;
// within kRedisTimeout. Another Redis failure throws "查询内存数据库错误,<cause>".
std::optional<std::string> ReadField(const context::Context& ctx, redisdb::Client& redis, const std::string& key,
                                     const std::string& field);

// Writes the field id of the hash (project, kind) with bytes, within
// kRedisTimeout. Throws "更新缓存数据错误, <cause>" when Redis fails.
void Update(const context::Context& ctx, redisdb::Client& redis, const std::string& project,
            const std::string& kind, const std::string& id, const std::string& bytes);

// Runs fn; a failure becomes std::runtime_error with format filled with its
// text.
template <class F>
auto Wrapped(const char* format, F&& fn) -> decltype(fn());

namespace detail {
[[noreturn]] void Rethrow(const char* format);  // in a catch block
}  // namespace detail

template <class F>
auto Wrapped(const char* format, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    detail::Rethrow(format);
  }
}

}  // namespace service::cache
