// Data access by kind name (the table name: "user", "flow",
// "systemVariable"...) and by table id over the platform API client: each
// call is one operation of the client, its failure rewritten into a plain
// error with the operation's fixed text around the cause's text.
//
// Results: Get, GetData and GetWarn decode into result only when one is
// given, and return the reply's raw JSON either way (the caches ask for the
// bytes alone). Every other operation always decodes the reply (into a
// scratch value when result is null), so a reply that is no JSON fails.
// A kind name that is not listed makes no call and is no failure: nothing
// comes back (empty bytes, count 0) and result is left as it was.
//
// The base implementation of each operation fails with "data access: no
// platform connected", so stand-ins only override what they serve.
//
// Threads: implementations hold no mutable state and are safe for
// concurrent use; calls block the calling thread (call them from the worker
// pool).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "service/context/context.h"

namespace apiclient {
class Client;
}  // namespace apiclient

namespace service::interfaces {

using Ctx = context::Context;
using Json = nlohmann::json;

class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  virtual void BatchCommand(const Ctx& ctx, const std::string& project, const Json& data, Json* result);
  virtual void ChangeCommand(const Ctx& ctx, const std::string& project, const std::string& id, const Json& data,
                             Json* result);
  // The data service's answer to the interface named by operation (its JSON
  // form: code, headers and body). A failure throws; the client hands back
  // no partial answer beside it.
  virtual Json DataSourceProxy(const Ctx& ctx, const std::string& project, const std::string& operation,
                               const Json& data);
  virtual void Delete(const Ctx& ctx, const std::string& tableName, const std::string& project,
                      const std::string& id, Json* result);
  virtual void DeleteData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                          const std::string& id, Json* result);
  virtual void DeleteManyData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                              const Json& query, Json* result);
  virtual std::string Get(const Ctx& ctx, const std::string& tableName, const std::string& project,
                          const std::string& id, Json* result);
  virtual std::string GetData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                              const std::string& id, Json* result);
  // kind "warningFilter" or "adminRoleCheck"; id is the caller's access token.
  virtual void GetPermissionFilter(const Ctx& ctx, const std::string& kind, const std::string& project,
                                   const std::string& id, Json* result);
  virtual std::string GetWarn(const Ctx& ctx, const std::string& project, const std::string& archive,
                              const std::string& id, Json* result);
  virtual void Post(const Ctx& ctx, const std::string& tableName, const std::string& project, const Json& data,
                    Json* result);
  virtual void PostData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& data,
                        Json* result);
  virtual std::int64_t Query(const Ctx& ctx, const std::string& tableName, const std::string& project,
                             const Json& query, Json* result);
  // The records of the table that match query (a map with "filter" and the
  // other query keys), stored into result as a list. Fails with
  // "调用表记录grpc错误,<cause>".
  virtual void QueryData(const Ctx& ctx, const std::string& project, const std::string& tableId, const Json& query,
                         Json& result);
  virtual std::int64_t QueryWarn(const Ctx& ctx, const std::string& project, const std::string& token,
                                 const std::string& archive, const Json& query, Json* result);
  virtual void Replace(const Ctx& ctx, const std::string& tableName, const std::string& project,
                       const std::string& id, const Json& data, Json* result);
  virtual void ReplaceData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                           const std::string& id, const Json& data, Json* result);
  virtual void SaveManyData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                            const Json& records, Json* result);
  virtual void Update(const Ctx& ctx, const std::string& tableName, const std::string& project,
                      const std::string& id, const Json& data, Json* result);
  virtual void UpdateData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                          const std::string& id, const Json& data, Json* result);
  virtual void UpdateManyData(const Ctx& ctx, const std::string& project, const std::string& tableId,
                              const Json& query, const Json& data, Json* result);
};

// The implementation over client, which it does not own (the wiring does):
// client must outlive it.
std::unique_ptr<DataAquisitionClient> NewDataAquisitionClient(const apiclient::Client& client);

}  // namespace service::interfaces
