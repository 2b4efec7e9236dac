// Platform calls the client answers itself, before anything is sent: an
// interceptor hijacks the call at its initial metadata and ends it with a
// status of its own. Private to the interceptors of apiclient.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <memory>

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
class InterceptorBatchMethods;
}  // namespace grpc::experimental

namespace apiclient::conn {

// One call's refusal, kept by its interceptor: once refused, the call's
// sends and reads fail and its end is the status (a stream's too).
class Refusal {
 public:
  // Hijacks the call whose initial metadata is on its way (in place of
  // Proceed).
  void Refuse(::grpc::experimental::InterceptorBatchMethods* methods, ::grpc::Status status);
  // Answers the hook points of a refused call; the interceptor proceeds
  // after it either way.
  void Answer(::grpc::experimental::InterceptorBatchMethods* methods) const;

 private:
  bool refused_ = false;
  ::grpc::Status status_;
};

// What a gRPC server takes of a call's headers by default, gRPC's own
// (path, authority, user agent, deadline, ...) included; what they weigh is
// put at kOwnHeaderBytes, beside the call's metadata.
inline constexpr std::size_t kMaxHeaderListBytes = 8192;
inline constexpr std::size_t kOwnHeaderBytes = 1024;

// Refuses a call whose metadata holds a value gRPC cannot carry (outside a
// "-bin" key, anything but printable ASCII: the library would abort the
// process) with INTERNAL "header key "<key>" contains value with
// non-printable ASCII characters", and one whose headers would weigh more
// than kMaxHeaderListBytes with RESOURCE_EXHAUSTED "metadata size <n>
// exceeds the limit of 8192 bytes". Last of a channel's interceptors, so
// that it sees what the others added.
std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface> MetadataCheckInterceptor();

}  // namespace apiclient::conn
