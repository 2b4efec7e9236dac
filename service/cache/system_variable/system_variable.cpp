/*
 * Gives the shared read-through its system-variable store, names and write-back; a hit in the
 * local store returns before Redis or the platform is asked.
 */
#include "service/cache/system_variable/system_variable.h"

#include "service/cache/read_through.h"

namespace service::cache::system_variable {

namespace {

FlightStore<entitys::SystemVariableSchema>& systemVariableCache() {
  static FlightStore<entitys::SystemVariableSchema> s;
  return s;
}

}  // namespace

std::shared_ptr<const entitys::SystemVariableSchema> Get(const context::Context& ctx, redisdb::Client& redis,
                                                         interfaces::DataAquisitionClient& data,
                                                         const std::string& project, const std::string& id) {
  // The two spellings are not interchangeable: the first names the Redis hash, the second the
  // platform's table. Update must use the first, or the next ReadField would miss what was
  // written.
  return ReadThrough(systemVariableCache(), ctx, redis, data, project, id, "system_variable", "systemVariable",
                     [&](const entitys::SystemVariableSchema&, const std::string& bytes) {
                       Update(ctx, redis, project, "system_variable", id, bytes);
                     });
}

}  // namespace service::cache::system_variable
