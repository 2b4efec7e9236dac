// The service registry in etcd: one record per instance under
// "/microservices/<name>/<id>", bound to a lease that a task of the registry
// keeps alive, so that the record vanishes when the process stops.
//
// Threads: Register and Deregister may be called from any thread. Each
// registered instance has a thread of its own that renews its lease and,
// when the lease is lost or the record removed by someone else, writes the
// record again under a new lease, one attempt at a time, until it succeeds or
// the instance is deregistered; the record's watch has a thread too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "service/context/context.h"
#include "service/json/record.h"

namespace service::etcd {

class Client;
class WatchHandle;

// A service instance as other services read it from the registry.
struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // URLs: "http://host:port", "grpc://host:port"

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(ServiceInstance, ID, "id"), JSON_FIELD(ServiceInstance, Name, "name"),
                           JSON_FIELD(ServiceInstance, Version, "version"),
                           JSON_FIELD(ServiceInstance, Metadata, "metadata"),
                           JSON_FIELD(ServiceInstance, Endpoints, "endpoints"));
  }
};

struct RegistryOptions {
  std::string Namespace = "/microservices";
  std::int64_t TTL = 15;  // lease, seconds
  // Bound of one re-registration attempt.
  std::chrono::milliseconds AttemptTimeout{3000};
  // Pause after a failed attempt, doubled each time up to RetryMax.
  std::chrono::milliseconds RetryMin{500};
  std::chrono::milliseconds RetryMax{5000};
};

class Registry {
 public:
  explicit Registry(Client& client, RegistryOptions options = {});
  // Stops the keep-alive tasks; the records stay until their leases lapse.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "/microservices/<name>/<id>".
  std::string Key(const ServiceInstance& instance) const;

  // Writes the record under a new lease and keeps the lease alive. Bounded
  // by the context's deadline, else by AttemptTimeout. Registering the same
  // name and id again replaces the earlier registration.
  void Register(const context::Context& ctx, const ServiceInstance& instance);
  // Stops keeping the instance's lease alive and deletes its record.
  void Deregister(const context::Context& ctx, const ServiceInstance& instance);

  // Discovery. The registered instances of the service name, in key order;
  // records that do not decode are logged and left out.
  std::vector<ServiceInstance> GetService(const context::Context& ctx, const std::string& name) const;
  // Reads the instances of name now (bounded like GetService) and follows
  // them: fn gets the whole list at once, on the caller's thread, and again
  // after every change, on the watch's thread. Runs until the handle goes.
  using InstancesFunc = std::function<void(const std::vector<ServiceInstance>&)>;
  std::unique_ptr<WatchHandle> Watch(const context::Context& ctx, const std::string& name, InstancesFunc fn) const;

 private:
  struct Task;
  Client& client_;
  RegistryOptions options_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Task>> tasks_;  // by key
};

}  // namespace service::etcd
