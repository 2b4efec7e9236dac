#include "service/cache/table/table.h"

#include "service/cache/store.h"
#include "service/interfaces/data_aquisition_client.h"

namespace service::cache::table {

namespace {

Store<Table>& tableCache() {
  static Store<Table> s;
  return s;
}

}  // namespace

namespace detail {

std::shared_ptr<const Table> Lookup(const context::Context& ctx, redisdb::Client& redis,
                                    interfaces::DataAquisitionClient& data, const std::string& project,
                                    const std::string& tableId, std::string& bytes) {
  CheckKeyPart(project, false);
  if (auto hit = tableCache().Get(Key({project, tableId}))) return hit;
  auto field = ReadField(ctx, redis, Key({project, "table"}), tableId);
  if (field && *field != "null") {
    bytes = std::move(*field);
    return nullptr;
  }
  bytes = Wrapped("查询接口错误,%s", [&] { return data.Get(ctx, "table", project, tableId, nullptr); });
  Wrapped("更新内存数据库错误,%s", [&] { Update(ctx, redis, project, "table", tableId, bytes); });
  return nullptr;
}

void Store(const std::string& project, const std::string& tableId, std::shared_ptr<const Table> entry) {
  tableCache().Set(Key({project, tableId}), std::move(entry));
}

}  // namespace detail

}  // namespace service::cache::table
