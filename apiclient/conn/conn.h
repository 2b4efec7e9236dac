// The platform connections: one gRPC connection or one REST client per
// service, found by its discovery name in the etcd registry.
//
// A gRPC connection follows the service's instances in the registry (a
// watch thread of its own), keeps one channel per instance of its subset
// (at most 25, drawn afresh per connection) with the standard health check,
// and spreads calls by weighted round robin (balancer.h: the registration's
// "weight" metadata, equal weights without) over the ready instances that
// pass the node filter; with none ready but some connecting a call waits for
// them up to its deadline, with none it fails with UNAVAILABLE
// "no_available_node"; a call whose caller's context is cancelled
// (apicontext::CallLink) fails with CANCELLED before it is sent, also while it
// waits. Unary calls get the deadline Timeout seconds after their start. The
// REST client picks the same way (no health check) and makes one HTTP request
// per call on the caller's thread.
//
// Threads: both are safe for concurrent calls; Close may run once, after the
// last call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiclient/conn/options.h"
#include "apiclient/config/config.h"
#include "apiclient/filter/filter.h"
#include "apiclient/proto/stub.h"

namespace service::etcd {
class Registry;
}  // namespace service::etcd

namespace apiclient::conn {

class GrpcConn : public proto::Connection {
 public:
  // Stops following the registry and drops the channels.
  virtual void Close() = 0;
  // The instances the connection uses now (its subset), for logs and tests.
  virtual std::vector<filter::Node> Nodes() const = 0;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  // Sends req through the middlewares to a node of the service. A status
  // outside 200..299 throws the reply's ResponseError (ParseBody); a
  // transport failure throws as it is.
  virtual Response Do(const service::context::Context& ctx, Request req) = 0;
  virtual void Close() = 0;
  virtual std::vector<filter::Node> Nodes() const = 0;
};

// The filter map: the service's own non-empty Metadata, else the global one.
std::map<std::string, std::string> FilterMap(const std::string& serviceName, const config::Config& cfg);
// cfg with Timeout 0 → 60 and Limit 0 → 100.
config::Config WithDefaults(config::Config cfg);

// Reads the service's instances now and follows them; connects in the
// background. Throws when the registry cannot be read.
std::shared_ptr<GrpcConn> CreateConn(const std::string& serviceName, const config::Config& cfg,
                                     const service::etcd::Registry& r, const DialOptions& opts);
std::shared_ptr<RestClient> CreateRestConn(const std::string& serviceName, const config::Config& cfg,
                                           const service::etcd::Registry& r, const Middlewares& middlewares);

}  // namespace apiclient::conn
