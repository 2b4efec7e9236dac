// The read-through caches the flow code reads platform records through, as
// one seam: the caches module installs its functions at start-up with
// SetRecordCaches; tests install fakes. Each function takes the call context,
// the Redis client and the data-access interface (handed on to the cache) and
// gives the record's JSON form, or throws the cache's failure. A function not
// installed throws "record caches not installed". Users and departments come
// as JSON text with their members in the record's field order, which the
// dynamic value (sorted keys) would lose and path expressions select by.
//
// Threads: SetRecordCaches runs during start-up (or a test's set-up), before
// any call; the installed functions are safe for concurrent use.
#pragma once

#include <functional>
#include <string>

#include "service/context/context.h"
#include "service/flow/clients.h"
#include "service/json/value.h"

namespace service::flow {

struct RecordCaches {
  template <class R, class... A>
  using FnOf = std::function<R(const context::Context&, redisdb::Client*, interfaces::DataAquisitionClient*,
                               const std::string& projectId, A...)>;
  template <class... A>
  using Fn = FnOf<json::Value, A...>;
  template <class... A>
  using TextFn = FnOf<std::string, A...>;
  // (table id) the table schema; its "schema" member holds "properties".
  Fn<const std::string&> GetTable = nullptr;
  // (user id) the user record's JSON text.
  TextFn<const std::string&> GetUser = nullptr;
  // (department id) the department record's JSON text.
  TextFn<const std::string&> GetDept = nullptr;
  // (table identifier, record id: any value, turned into text) a record of a worksheet table.
  Fn<const std::string&, const json::Value&> GetRecord = nullptr;
  // (system variable id)
  Fn<const std::string&> GetSystemVariable = nullptr;
};

void SetRecordCaches(RecordCaches caches);

json::Value GetTable(const context::Context& ctx, redisdb::Client* redisClient,
                     interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                     const std::string& tableId);
// The user record as a value (for reading members).
json::Value GetUser(const context::Context& ctx, redisdb::Client* redisClient,
                    interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                    const std::string& userId);
// The user and department records as JSON text, members in field order.
std::string GetUserJSON(const context::Context& ctx, redisdb::Client* redisClient,
                        interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                        const std::string& userId);
std::string GetDeptJSON(const context::Context& ctx, redisdb::Client* redisClient,
                        interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                        const std::string& deptId);
json::Value GetRecord(const context::Context& ctx, redisdb::Client* redisClient,
                      interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                      const std::string& tableId, const json::Value& recordId);
json::Value GetSystemVariable(const context::Context& ctx, redisdb::Client* redisClient,
                              interfaces::DataAquisitionClient* dataClient, const std::string& projectId,
                              const std::string& id);

}  // namespace service::flow
