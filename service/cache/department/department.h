// The department cache: a department by id, read through the local store
// (60 s), the hash "<project>:dept" and the platform ("dept"), whose raw
// answer is written back to the hash.
//
// Threads: safe for concurrent use; blocks on Redis and the platform. The
// department handed out is shared: callers only read it.
#pragma once

#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/entitys/user.h"

namespace service::redisdb {
class Client;
}  // namespace service::redisdb
namespace service::interfaces {
class DataAquisitionClient;
}  // namespace service::interfaces

namespace service::cache::department {

// Throws "查询内存数据库错误,%s", "解析内存数据库数据错误,%s", "查询接口错误,%s" or
// "更新内存数据库错误,%s".
std::shared_ptr<const entitys::DeptSchema> Get(const context::Context& ctx, redisdb::Client& redis,
                                               interfaces::DataAquisitionClient& data, const std::string& project,
                                               const std::string& id);

}  // namespace service::cache::department
