// The read of the user, department and system-variable caches: the local
// store, then the field id of the hash (project, kind), then the platform's
// Get by table name, whose answer is written back by the cache's own rule.
// No "null" test: a field "null" decodes as an empty object. Concurrent
// misses share one read; a failure answers for a while (flight.h).
#pragma once

#include <memory>
#include <string>

#include "service/cache/cache.h"
#include "service/cache/flight.h"
#include "service/interfaces/data_aquisition_client.h"
#include "service/json/json.h"

namespace service::cache {

template <class T, class WriteBack>
std::shared_ptr<const T> ReadThrough(FlightStore<T>& cache, const context::Context& ctx, redisdb::Client& redis,
                                     interfaces::DataAquisitionClient& data, const std::string& project,
                                     const std::string& id, const char* hashKind, const char* tableName,
                                     WriteBack&& writeBack) {
  CheckKeyPart(project, false);
  const std::string key = Key({project, id});
  return cache.Get(ctx, key, "查询接口错误,%s", [&]() -> std::shared_ptr<const T> {
    auto object = std::make_shared<T>();
    std::size_t text = 0;  // the decoded object is put at twice its text
    if (auto field = ReadField(ctx, redis, Key({project, hashKind}), id)) {
      text = field->size();
      Wrapped("解析内存数据库数据错误,%s", [&] { json::Unmarshal(*field, *object); });
    } else {
      const std::string bytes = Wrapped("查询接口错误,%s", [&] {
        std::string b = data.Get(ctx, tableName, project, id, nullptr);
        json::Unmarshal(b, *object);
        return b;
      });
      text = bytes.size();
      Wrapped("更新内存数据库错误,%s", [&] { writeBack(*object, bytes); });
    }
    cache.store.Set(key, object, 2 * text);
    return object;
  });
}

}  // namespace service::cache
