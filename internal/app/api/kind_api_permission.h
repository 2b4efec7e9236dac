// The "apipermission" topic: every API call that a user made beyond its
// permissions, reported by the platform's other services, becomes one row of
// the project's table "api_permission". Nothing is pushed to clients.
//
// A record whose save finds the database unreachable waits, in arrival
// order behind those of its project that wait already, and is saved again by
// the record refresh's job or before the project's next record; it keeps the
// time of its first attempt.
//
// Threads: APIPermissionRecord is a plain function over values; safe from
// any thread.
#pragma once

#include <deque>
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

// The records of one project that wait for the database, oldest first.
struct HeldPermissions {
  std::deque<service::entitys::APIPermission> Records;
};

}  // namespace app::api
