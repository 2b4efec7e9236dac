/*
 * Binds the shared read-through to one process-wide department store and to a write-back that puts
 * the platform's raw answer, not a re-encoding of the decoded object, under the field id.
 */
#include "service/cache/department/department.h"

#include "service/cache/read_through.h"

namespace service::cache::department {

namespace {

FlightStore<entitys::DeptSchema>& deptCache() {
  // Built on the first call, which also starts the store's sweep thread; concurrent first calls
  // still build it once.
  static FlightStore<entitys::DeptSchema> s;
  return s;
}

}  // namespace

std::shared_ptr<const entitys::DeptSchema> Get(const context::Context& ctx, redisdb::Client& redis,
                                               interfaces::DataAquisitionClient& data, const std::string& project,
                                               const std::string& id) {
  return ReadThrough(deptCache(), ctx, redis, data, project, id, "dept", "dept",
                     [&](const entitys::DeptSchema&, const std::string& bytes) {
                       Update(ctx, redis, project, "dept", id, bytes);
                     });
}

}  // namespace service::cache::department
