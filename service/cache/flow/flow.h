// The flows-by-type cache: every flow of one type, asked of the platform
// (a "flow" query filtered on "type", projected on the flow record's
// columns) and kept 60 s in the local store; it has no Redis hash.
//
// Threads: safe for concurrent use; blocks on the platform. The list handed
// out is shared: callers only read it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/entitys/table.h"

namespace service::interfaces {
class DataAquisitionClient;
}  // namespace service::interfaces

namespace service::cache::flow {

using Flows = std::vector<entitys::FlowSchema>;

// Throws "按类型查询流程错误,%s" around getByType's failure.
std::shared_ptr<const Flows> GetByType(interfaces::DataAquisitionClient& data, const std::string& project,
                                       const std::string& flowType);

// The platform's query, under a background context; stores what it finds.
// Throws "查询接口错误,%s".
std::shared_ptr<const Flows> getByType(interfaces::DataAquisitionClient& data, const std::string& project,
                                       const std::string& flowType);

}  // namespace service::cache::flow
