// The "apipermission" topic: every API call that a user made beyond its
// permissions, reported by the platform's other services, becomes one row of
// the project's table "api_permission". Nothing is pushed to clients.
//
// Threads: a plain function over values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/entitys/api_permission.h"

namespace app::api {

// Parts "apipermission", project, any: the row to save, its time cleared
// (the store stamps the time of saving) and a fresh ObjectId as its id when
// the message has none. A failure is logged here; none: drop the message.
std::optional<service::entitys::APIPermission> APIPermissionRecord(int l,
                                                                   const std::vector<std::string>& topicNameList,
                                                                   const std::string& payload);

}  // namespace app::api
