// What a gRPC server knows of the call it is serving, carried in the call
// context: the full method name, the peer and the incoming metadata.
#pragma once

#include <map>
#include <string>

#include "service/context/context.h"

namespace service::grpc {

// Keys lower case, values as received; ":authority" is among them.
using Metadata = std::multimap<std::string, std::string>;

struct ServerTransport {
  std::string Method;  // "/<package>.<Service>/<Method>"
  std::string Peer;    // the runtime's peer text: "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000", "unix:/path"
  Metadata Header;     // the incoming metadata

  // The first value under key, "" when absent.
  std::string First(const std::string& key) const;
};

context::Context NewServerContext(const context::Context& ctx, ServerTransport transport);
// The transport of the call being served; nullptr outside a served call.
const ServerTransport* FromServerContext(const context::Context& ctx);

}  // namespace service::grpc
