// The outgoing metadata of a platform call, carried in the call context until
// the call's gRPC context is made from it.
#pragma once

#include <map>
#include <memory>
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

// Ties one call's gRPC context to the caller's cancellation while it lives:
// cancelling the caller's context cancels the call, sent or not yet, and
// CancelledCall tells a connection that waits for an instance before it
// starts the call. Keep it until the call has ended (declared after the
// gRPC context); its destructor unties both.
class CallLink {
 public:
  CallLink() = default;
  CallLink(const service::context::Context& ctx, ::grpc::ClientContext& client);
  ~CallLink();
  CallLink(CallLink&& other) noexcept;
  CallLink& operator=(CallLink&& other) noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Prepares a call's gRPC context from ctx: its outgoing metadata, the
// "traceparent" of its span, its "baggage" (when it carries any), the name of
// the calling service under "x-md-service-name" (when it carries the
// application's identity, service/context/app_info.h), its deadline and its
// cancellation.
[[nodiscard]] CallLink FillClientContext(const service::context::Context& ctx, ::grpc::ClientContext& client);

// The context of the caller whose link ties client (its deadline,
// cancellation and values); the background context without a link. For
// what runs inside the call on the caller's behalf (the access token).
service::context::Context CallerContext(const ::grpc::ClientContext& client);

// The caller's reason to give the call of client up ("context canceled") once
// its linked context is cancelled; "" while it is not, or without a link.
std::string CancelledCall(const ::grpc::ClientContext& client);

}  // namespace apiclient::apicontext
