// Extra request headers of one REST call, carried in the call context.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "service/context/context.h"
#include "service/json/record.h"

namespace apiclient::apitransport {

struct Transport {
  std::map<std::string, std::string> ReqHeader;

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Transport, ReqHeader, "reqHeader")); }
};

service::context::Context NewClientContext(const service::context::Context& ctx, Transport tt);

// The transport ctx carries, or nullptr.
const Transport* FromClientContext(const service::context::Context& ctx);

}  // namespace apiclient::apitransport
