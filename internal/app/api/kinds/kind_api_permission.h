// The "apipermission" topic: every API call that a user made beyond its
// permissions, reported by the platform's other services, becomes one row of
// the project's table "api_permission". Nothing is pushed to clients.
//
// The records of a project are saved in batches: what came while the
// project's previous save ran goes in one statement. A record whose save
// finds the database unreachable waits, in arrival order behind those of its
// project that wait already, and is saved again by the record refresh's job
// or before the project's next records; it keeps the time of its first
// attempt. Before a project's first save the process makes its schema (or
// database) and table when they are missing, so that the first insert does
// not fail on them.
//
// Threads: APIPermissionRecord is a plain function over values; safe from
// any thread. PermissionBatches: any thread, under its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  std::size_t MayBeWritten = 0;  // the first records: a save of them was cut on the server
};

// The records each project's next save takes, in arrival order.
class PermissionBatches {
 public:
  // At most this many records go in one statement.
  static constexpr std::size_t kBatch = 500;

  // Adds r behind the project's records and calls schedule, under the lock,
  // for the save that will take it: a false answer (the save was dropped)
  // takes r out again.
  bool Add(const std::string& project, service::entitys::APIPermission r, const std::function<bool()>& schedule);
  // The project's oldest records, at most kBatch.
  std::deque<service::entitys::APIPermission> Take(const std::string& project);
  // Records waiting, of all projects.
  std::size_t Size() const;
  std::vector<std::string> Projects() const;

  // Whether the project's table was made (or found) by this process.
  bool TableMade(const std::string& project) const;
  void MarkTableMade(const std::string& project);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<service::entitys::APIPermission>> waiting_;
  std::set<std::string> tables_;
  std::size_t size_ = 0;
};

}  // namespace app::api
