// The outgoing metadata of a platform call, carried in the call context until
// the call's gRPC context is made from it.
#pragma once

#include <map>
#include <string>

#include "service/context/context.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace apiclient::apicontext {

using Metadata = std::map<std::string, std::string>;

// A context whose outgoing metadata is exactly data, keys lower-cased; what
// ctx carried before is replaced, not merged.
service::context::Context GetGrpcContext(const service::context::Context& ctx, const Metadata& data);

// The outgoing metadata ctx carries, or nullptr.
const Metadata* OutgoingMetadata(const service::context::Context& ctx);

// Prepares a call's gRPC context from ctx: its outgoing metadata, the
// "traceparent" of its span, its "baggage" (when it carries any), the name of
// the calling service under "x-md-service-name" (when it carries the
// application's identity, service/context/app_info.h), and its deadline.
void FillClientContext(const service::context::Context& ctx, ::grpc::ClientContext& client);

}  // namespace apiclient::apicontext
