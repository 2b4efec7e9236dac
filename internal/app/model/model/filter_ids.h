// A user's data permissions, from the login information in Redis.
//
// Threads: blocking (Redis); call from the worker pool, never from a strand.
#pragma once

#include <string>
#include <vector>

#include "internal/app/model/entity/websocket.h"
#include "service/context/context.h"

namespace service::redisdb {
class Client;
}

namespace app::model::model {

// The permission list under the login information's "nodeInUser" (the user
// cache's GetLogin); empty when the key is absent. GetLogin's failures and a "nodeInUser" that is no
// list of FilterTableAndData are thrown.
std::vector<entity::FilterTableAndData> GetFilterIDs(const service::context::Context& ctx,
                                                     service::redisdb::Client& redis, const std::string& dbName,
                                                     const std::string& userID);

}  // namespace app::model::model
