// A user's data permissions, from the login information in Redis.
//
// Threads: blocking (Redis); call from the worker pool, never from a strand.
#pragma once

#include <string>
#include <vector>

#include "internal/app/model/entity/websocket.h"
#include "service/context/context.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}

namespace app::model::model {

// The user's login information: the field named by the user id of the hash
// "<project>:loginInfo", decoded as a JSON object. A missing field gives an
// empty object. Throws std::runtime_error "查询内存数据库错误,%s" when Redis
// fails and "解析内存数据库数据错误,%s" when the field is no JSON object.
// (The user cache's own GetLogin replaces this read once it lands.)
service::json::Value GetLogin(const service::context::Context& ctx, service::redisdb::Client& redis,
                              const std::string& projectID, const std::string& userID);

// The permission list under the login information's "nodeInUser"; empty
// when the key is absent. GetLogin's failures and a "nodeInUser" that is no
// list of FilterTableAndData are thrown.
std::vector<entity::FilterTableAndData> GetFilterIDs(const service::context::Context& ctx,
                                                     service::redisdb::Client& redis, const std::string& dbName,
                                                     const std::string& userID);

}  // namespace app::model::model
