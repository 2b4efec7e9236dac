// Client tracing of the platform connections: a client span per unary call,
// under the caller's "traceparent" (apicontext::FillClientContext sets it),
// and the callee gets the client span's id in its place. Private to
// apiclient/conn.
#pragma once

#include <memory>

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}  // namespace grpc::experimental

namespace apiclient::conn {

std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface> TracingInterceptor();

}  // namespace apiclient::conn
