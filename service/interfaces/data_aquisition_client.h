// Data access by table name over the platform API client.
// Interface of a part not built yet: the wiring only builds it from the API
// client and hands it on. Operations are added as their callers come; the
// base implementation of each fails with "data access: no platform
// connected", so stand-ins only override what they serve.
//
// Threads: implementations are safe for concurrent use; calls block the
// calling thread (call them from the worker pool).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "service/context/context.h"

namespace service::interfaces {

class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  // The records of the table that match query (a map with "filter" and the
  // other query keys), each a string-keyed map, stored into result as a
  // list. Fails with "调用表记录grpc错误,<cause>".
  virtual void QueryData(const context::Context& ctx, const std::string& projectId, const std::string& tableId,
                         const nlohmann::json& query, nlohmann::json& result);
};

}  // namespace service::interfaces
