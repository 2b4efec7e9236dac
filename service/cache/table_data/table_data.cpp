/*
 * Serves one table record as a shared entry, from the process-wide store where it can, else from
 * the Redis hash, else from the platform. Lookup ties these together under one flight key, and set
 * is the write-back step that Lookup runs after a platform read.
 */
#include "service/cache/table_data/table_data.h"

#include <stdexcept>

#include "service/cache/flight.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/redisdb/client.h"
#include "service/util/formatx/formatx.h"

namespace service::cache::table_data {

namespace {

FlightStore<TableData>& tableDataCache() {
  static FlightStore<TableData> s;
  return s;
}

}  // namespace

void set(const context::Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& tableId,
         const std::string& id, const std::string& bytes) {
  // Failure comes in two forms: an exception, which gets the prefix, and a false answer, which is
  // turned into one below.
  const bool ok =
      Wrapped("更新缓存数据错误, %v", [&] {
        return UnderRedisTimeout(ctx, [&](const context::Context& c) {
          return redis.HMSet(c, Key({project, tableId}), {{id, bytes}});
        });
      });
  if (!ok) throw std::runtime_error("保存数据未成功");
}

namespace detail {

std::string IdText(const json::Value& recordId) { return util::formatx::InterfaceTypeToString(recordId); }

std::shared_ptr<const TableData> Lookup(const context::Context& ctx, redisdb::Client& redis,
                                        interfaces::DataAquisitionClient& data, const std::string& project,
                                        const std::string& tableId, const std::string& id, const Make& make) {
  CheckKeyPart(project, false);
  CheckKeyPart(tableId);
  // The local key has three parts; the Redis hash is named by the first two and takes id as its
  // field.
  const std::string key = Key({project, tableId, id});
  return tableDataCache().Get(ctx, key, "查询接口错误,%s", [&] {
    std::string bytes;
    if (auto field = ReadField(ctx, redis, Key({project, tableId}), id)) {
      bytes = std::move(*field);
    } else {
      bytes = Wrapped("查询接口错误,%s", [&] { return data.GetData(ctx, project, tableId, id, nullptr); });
      // A failed write-back ends the lookup: make is not run and nothing enters the local store.
      Wrapped("更新内存数据库错误,%s", [&] { set(ctx, redis, project, tableId, id, bytes); });
    }
    // make fills the result of the caller whose read runs here; the others decode the returned
    // entry themselves.
    std::shared_ptr<const TableData> entry = make(std::move(bytes));
    tableDataCache().store.Set(key, entry, Weight(*entry));
    return entry;
  });
}

}  // namespace detail

}  // namespace service::cache::table_data
