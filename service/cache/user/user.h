// The user cache: a user by id, read through the local store (60 s), the
// hash "<project>:user" and the platform ("user"). A user read from the
// platform is written back by Set, without its password fields, into the
// user hash and one hash per department and per role of the user; each
// write is guarded by a lock field taken with set-if-absent, so a user is
// written into a given hash at most once. And the login information of a
// user, read from Redis only.
//
// Threads: safe for concurrent use; blocks on Redis and the platform. The
// user handed out is shared: callers only read it.
#pragma once

#include <memory>
#include <string>

#include "service/context/context.h"
#include "service/entitys/user.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}  // namespace service::redisdb
namespace service::interfaces {
class DataAquisitionClient;
}  // namespace service::interfaces

namespace service::cache::user {

// Throws "查询内存数据库错误,%s", "解析内存数据库数据错误,%s", "查询接口错误,%s" or
// "更新内存数据库错误,%s" around Set's failure.
std::shared_ptr<const entitys::UserSchema> Get(const context::Context& ctx, redisdb::Client& redis,
                                               interfaces::DataAquisitionClient& data, const std::string& project,
                                               const std::string& id);

// Writes user under id into (project, kind), then (project, department id,
// "dept") for each department and (project, role id, "role") for each role,
// in list order, each only when its lock field ((..., "lock"), field id) was
// not there yet. The first failure ends it; a lock taken for a write that
// then failed is given back. Throws "序列化数据错误, %v", "增加缓存锁错误, %v",
// "更新缓存数据错误, %v", "增加缓存数据锁错误, %v", "更新缓存表设备数据错误, %v",
// "保存数据未成功" or "缓存键无效,%s".
void Set(const context::Context& ctx, redisdb::Client& redis, const std::string& project, const std::string& kind,
         const entitys::UserSchema& user, const std::string& id);

// The user's login information: the field id of "<project>:loginInfo" as a
// JSON object; an empty object when it is missing. Throws
// "查询内存数据库错误,%s", or "解析内存数据库数据错误,%s" when it is no object.
json::Value GetLogin(const context::Context& ctx, redisdb::Client& redis, const std::string& project,
                     const std::string& id);

}  // namespace service::cache::user
