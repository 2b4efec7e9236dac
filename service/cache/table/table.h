// The table-schema cache: a table definition by id, read through the local
// store (60 s), the Redis hash "<project>:table" (field: the table id) and
// the platform (written back to the hash before it is decoded).
//
// Threads: safe for concurrent use; blocks on Redis and the platform (one
// read for concurrent misses of a key, flight.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/cache/entry.h"

namespace service::interfaces {
class DataAquisitionClient;
}  // namespace service::interfaces

namespace service::cache::table {

using Table = Entry;

namespace detail {
// Decodes the bytes of Redis or the platform into the caller's result and
// makes the entry to store.
using Make = std::function<std::shared_ptr<const Table>(std::string bytes)>;
// The local entry, or the one make gives from Redis (a field that is
// missing or "null" goes to the platform, whose answer is written back),
// stored. Concurrent misses share one read; a failure answers for a while
// (flight.h).
std::shared_ptr<const Table> Lookup(const context::Context& ctx, redisdb::Client& redis,
                                    interfaces::DataAquisitionClient& data, const std::string& project,
                                    const std::string& tableId, const Make& make);
}  // namespace detail

inline constexpr const char* kDecodeError = "解序列化工作表详情错误,%s";

// Fills result (any type JSON fills) with the table definition. Throws
// "查询内存数据库错误,%s", "查询接口错误,%s", "更新内存数据库错误,%s" or
// "解序列化工作表详情错误,%s".
template <class T>
void Get(const context::Context& ctx, redisdb::Client& redis, interfaces::DataAquisitionClient& data,
         const std::string& project, const std::string& tableId, T& result) {
  bool made = false;
  auto entry = detail::Lookup(ctx, redis, data, project, tableId, [&](std::string bytes) {
    made = true;
    return ToEntry(std::move(bytes), result, kDecodeError);
  });
  if (!made) FromEntry(*entry, result, kDecodeError);
}

}  // namespace service::cache::table
