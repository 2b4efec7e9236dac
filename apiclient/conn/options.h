// What a caller adds to the platform connections: gRPC interceptors (the
// per-call credentials) and REST middlewares (the token middleware), and the
// REST request and reply they see. Light on purpose: no gRPC or Beast here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}  // namespace grpc::experimental

namespace apiclient::conn {

// One gRPC dial option: an interceptor factory, made afresh for every channel
// of a connection.
struct DialOption {
  std::function<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>()> Interceptor;
};
using DialOptions = std::vector<DialOption>;

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Header = std::map<std::string, std::string, HeaderLess>;

struct Request {
  std::string Method = "GET";
  std::string Path;  // with its query string
  Header Headers;
  std::string Body;
};

struct Response {
  int StatusCode = 0;
  Header Headers;
  std::string Body;
};

using Handler = std::function<Response(const service::context::Context&, Request&)>;
// Runs around a REST request; calls next to pass it on.
using Middleware = std::function<Response(const service::context::Context&, Request&, const Handler& next)>;
using Middlewares = std::vector<Middleware>;

}  // namespace apiclient::conn
