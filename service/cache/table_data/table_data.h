// The table-record cache: a record by table id and record id, read through
// the local store (60 s), the Redis hash "<project>:<table id>" (field: the
// record id as text) and the platform (written back before it is decoded).
// A record id of any kind is first turned into text ("12", "1.5", "true";
// lists, maps and null give "").
//
// Threads: safe for concurrent use; blocks on Redis and the platform (one
// read for concurrent misses of a key, flight.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/cache/entry.h"
#include "service/json/value.h"

namespace service::interfaces {
class DataAquisitionClient;
}  // namespace service::interfaces

namespace service::cache::table_data {

using TableData = Entry;

namespace detail {
// Decodes the bytes of Redis or the platform into the caller's result and
// makes the entry to store.
using Make = std::function<std::shared_ptr<const TableData>(std::string bytes)>;
// The local entry, or the one make gives from Redis or the platform,
// stored. Concurrent misses share one read; a failure answers for a while
// (flight.h).
std::shared_ptr<const TableData> Lookup(const context::Context& ctx, redisdb::Client& redis,
                                        interfaces::DataAquisitionClient& data, const std::string& project,
                                        const std::string& tableId, const std::string& id, const Make& make);
std::string IdText(const json::Value& recordId);
}  // namespace detail

// Fills result with the record and returns its raw JSON. Throws the texts of
// the table-schema cache, with "解序列化工作表记录错误,%s" for a record read
// from Redis or the platform that does not decode, and "缓存键无效,%s" for a
// table id that would name another hash.
template <class T>
std::string Get(const context::Context& ctx, redisdb::Client& redis, interfaces::DataAquisitionClient& data,
                const std::string& project, const std::string& tableId, const json::Value& recordId, T& result) {
  const std::string id = detail::IdText(recordId);
  bool made = false;
  auto entry = detail::Lookup(ctx, redis, data, project, tableId, id, [&](std::string bytes) {
    made = true;
    return ToEntry(std::move(bytes), result, "解序列化工作表记录错误,%s");
  });
  if (!made) FromEntry(*entry, result, "解序列化工作表详情错误,%s");
  return entry->Bs;
}

// Writes the record's bytes into the field id of the hash (project, table
// id). Throws "更新缓存数据错误, %v" or, when Redis did not take the write,
// "保存数据未成功".
void set(const context::Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& tableId,
         const std::string& id, const std::string& bytes);

}  // namespace service::cache::table_data
