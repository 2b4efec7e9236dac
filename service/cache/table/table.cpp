/*
 * Reads a table's raw JSON from its Redis hash, else from the platform, and has the caller's make
 * turn it into the entry kept locally and shared by concurrent misses.
 */
#include "service/cache/table/table.h"

#include "service/cache/flight.h"
#include "service/interfaces/data_aquisition_client.h"

namespace service::cache::table {

namespace {

FlightStore<Table>& tableCache() {
  static FlightStore<Table> s;
  return s;
}

}  // namespace

namespace detail {

std::shared_ptr<const Table> Lookup(const context::Context& ctx, redisdb::Client& redis,
                                    interfaces::DataAquisitionClient& data, const std::string& project,
                                    const std::string& tableId, const Make& make) {
  CheckKeyPart(project, false);
  const std::string key = Key({project, tableId});
  return tableCache().Get(ctx, key, "查询接口错误,%s", [&] {
    std::string bytes;
    auto field = ReadField(ctx, redis, Key({project, "table"}), tableId);
    // A field holding the text null counts as missing: the platform is asked and its answer
    // overwrites the field.
    if (field && *field != "null") {
      bytes = std::move(*field);
    } else {
      bytes = Wrapped("查询接口错误,%s", [&] { return data.Get(ctx, "table", project, tableId, nullptr); });
      Wrapped("更新内存数据库错误,%s", [&] { Update(ctx, redis, project, "table", tableId, bytes); });
    }
    // Comes after Update because the bytes are moved away here. When make throws, nothing is
    // stored locally.
    std::shared_ptr<const Table> entry = make(std::move(bytes));
    tableCache().store.Set(key, entry, Weight(*entry));
    return entry;
  });
}

}  // namespace detail

}  // namespace service::cache::table
