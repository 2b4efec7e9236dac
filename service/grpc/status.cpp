/*
 * Turns a gRPC status into one line of text: the code goes through a fixed name table and the
 * message is appended unchanged. StatusError takes its what() text from here.
 */
#include "service/grpc/status.h"

namespace service::grpc {

const char* CodeName(::grpc::StatusCode code) {
  using ::grpc::StatusCode;
  switch (code) {
    case StatusCode::OK: return "OK";
    // The names are written out, not derived from the enumerators: this one has a single l.
    case StatusCode::CANCELLED: return "Canceled";
    case StatusCode::UNKNOWN: return "Unknown";
    case StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case StatusCode::NOT_FOUND: return "NotFound";
    case StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case StatusCode::ABORTED: return "Aborted";
    case StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case StatusCode::INTERNAL: return "Internal";
    case StatusCode::UNAVAILABLE: return "Unavailable";
    case StatusCode::DATA_LOSS: return "DataLoss";
    case StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A status code can hold a number outside the enumerators; it then reads the same as UNKNOWN.
    default: return "Unknown";
  }
}

std::string StatusText(const ::grpc::Status& status) {
  // UNAVAILABLE with message "down" gives "rpc error: code = Unavailable desc = down".
  return std::string("rpc error: code = ") + CodeName(status.error_code()) + " desc = " + status.error_message();
}

}  // namespace service::grpc
