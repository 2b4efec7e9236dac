// A failed gRPC call as an exception: the status code and message, with the
// text the platform prints for such errors ("rpc error: code = Unavailable
// desc = ...").
//
// Code inside namespace service that includes a header of service/grpc must
// name the gRPC runtime ::grpc: plain grpc:: finds this namespace first.
#pragma once

#include <grpcpp/support/status.h>

#include <stdexcept>
#include <string>

namespace service::grpc {

// "Canceled", "Unavailable", ... ("Unknown" for a code outside the list).
const char* CodeName(::grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>".
std::string StatusText(const ::grpc::Status& status);

class StatusError : public std::runtime_error {
 public:
  explicit StatusError(const ::grpc::Status& status)
      : std::runtime_error(StatusText(status)), code_(status.error_code()), message_(status.error_message()) {}
  StatusError(::grpc::StatusCode code, const std::string& message) : StatusError(::grpc::Status(code, message)) {}

  ::grpc::StatusCode Code() const { return code_; }
  const std::string& Message() const { return message_; }
  ::grpc::Status Status() const { return ::grpc::Status(code_, message_); }

 private:
  ::grpc::StatusCode code_;
  std::string message_;
};

}  // namespace service::grpc
