#include "service/cache/table_data/table_data.h"

#include <stdexcept>

#include "service/cache/store.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/redisdb/client.h"
#include "service/util/formatx/formatx.h"

namespace service::cache::table_data {

namespace {

Store<TableData>& tableDataCache() {
  static Store<TableData> s;
  return s;
}

}  // namespace

void set(const context::Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& tableId,
         const std::string& id, const std::string& bytes) {
  const bool ok =
      Wrapped("更新缓存数据错误, %v", [&] { return redis.HMSet(ctx, Key({project, tableId}), {{id, bytes}}); });
  if (!ok) throw std::runtime_error("保存数据未成功");
}

namespace detail {

std::string IdText(const json::Value& recordId) { return util::formatx::InterfaceTypeToString(recordId); }

std::shared_ptr<const TableData> Lookup(const context::Context& ctx, redisdb::Client& redis,
                                        interfaces::DataAquisitionClient& data, const std::string& project,
                                        const std::string& tableId, const std::string& id, std::string& bytes) {
  CheckKeyPart(project, false);
  CheckKeyPart(tableId);
  if (auto hit = tableDataCache().Get(Key({project, tableId, id}))) return hit;
  if (auto field = ReadField(ctx, redis, Key({project, tableId}), id)) {
    bytes = std::move(*field);
    return nullptr;
  }
  bytes = Wrapped("查询接口错误,%s", [&] { return data.GetData(ctx, project, tableId, id, nullptr); });
  Wrapped("更新内存数据库错误,%s", [&] { set(ctx, redis, project, tableId, id, bytes); });
  return nullptr;
}

void Store(const std::string& project, const std::string& tableId, const std::string& id,
           std::shared_ptr<const TableData> entry) {
  tableDataCache().Set(Key({project, tableId, id}), std::move(entry));
}

}  // namespace detail

}  // namespace service::cache::table_data
