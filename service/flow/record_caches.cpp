/*
 * Keeps one process-wide set of cache functions and forwards each lookup to the matching member.
 * The getters reach that set through call, which checks that the function is there and then passes
 * the arguments on unchanged. Only GetUser works on the result: it takes the text from GetUserJSON
 * and parses it into a value.
 */
#include "service/flow/record_caches.h"

#include <stdexcept>
#include <utility>

#include "service/json/json.h"

namespace service::flow {

namespace {

// The function-local static is built on first use, so an installer that runs during static
// initialisation still finds a constructed set.
RecordCaches& installed() {
  static RecordCaches caches;
  return caches;
}

template <class F, class... A>
auto call(const F& fn, A&&... args) {
  // Invoking an empty std::function would throw std::bad_function_call; this check runs first, so
  // the error names the missing set-up.
  if (!fn) throw std::logic_error("record caches not installed");
  return fn(std::forward<A>(args)...);
}

}  // namespace

// Replaces the whole set: a member left empty in the new one is uninstalled, and an empty
// RecordCaches clears them all.
void SetRecordCaches(RecordCaches caches) { installed() = std::move(caches); }

json::Value GetTable(const context::Context& ctx, redisdb::Client* redisClient,
                     interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                     const std::string& tableId) {
  return call(installed().GetTable, ctx, redisClient, dataClient, projectId, tableId);
}

json::Value GetUser(const context::Context& ctx, redisdb::Client* redisClient,
                    interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                    const std::string& userId) {
  json::Value user;
  // Going through GetUserJSON gives both user getters the same installed function and the same
  // error when it is absent.
  json::Unmarshal(GetUserJSON(ctx, redisClient, dataClient, projectId, userId), user);
  return user;
}

std::string GetUserJSON(const context::Context& ctx, redisdb::Client* redisClient,
                        interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                        const std::string& userId) {
  return call(installed().GetUser, ctx, redisClient, dataClient, projectId, userId);
}

std::string GetDeptJSON(const context::Context& ctx, redisdb::Client* redisClient,
                        interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                        const std::string& deptId) {
  return call(installed().GetDept, ctx, redisClient, dataClient, projectId, deptId);
}

json::Value GetRecord(const context::Context& ctx, redisdb::Client* redisClient,
                      interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                      const std::string& tableId, const json::Value& recordId) {
  return call(installed().GetRecord, ctx, redisClient, dataClient, projectId, tableId, recordId);
}

json::Value GetSystemVariable(const context::Context& ctx, redisdb::Client* redisClient,
                              interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                              const std::string& id) {
  return call(installed().GetSystemVariable, ctx, redisClient, dataClient, projectId, id);
}

}  // namespace service::flow
