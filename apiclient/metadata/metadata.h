// What a gRPC server reads from a received call: the caller's token and project.
#pragma once

#include <string>
#include <tuple>

#include "service/context/context.h"
#include "service/json/record.h"

namespace apiclient::metadata {

struct MetaData {
  std::string ProjectId;
  std::string Token;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(MetaData, ProjectId, "projectId"), JSON_FIELD(MetaData, Token, "token"));
  }
};

// The first "authorization" value (any scheme word kept) and the first
// "x-request-project" value of the call being served; a missing key leaves
// its member empty. Outside a served call: a response error "无法获取元数据".
MetaData GetMetaData(const service::context::Context& ctx);

}  // namespace apiclient::metadata
