// The service's registration in the etcd registry: the main instance and one
// extra instance for every configured endpoint with a host.
//
// Threads: Register and Deregister may be called from any thread; the
// registry's keep-alive tasks run on threads of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/context/context.h"
#include "service/etcd/registry.h"

namespace service::etcd {
class Client;
}

namespace service::app {

// One entry of the setting Endpoints.
using Endpoint = config::Endpoint;
// A service instance: ID, Name, Version, Metadata, Endpoints (URL texts).
using ServiceInstance = etcd::ServiceInstance;

class Registrar {
 public:
  // Registers through a registry of its own over client (15-second leases);
  // the client must outlive the registrar.
  Registrar(etcd::Client& client, std::vector<Endpoint> endpoints);
  // Registers through the given registry (tests use short leases).
  Registrar(std::unique_ptr<etcd::Registry> registry, std::vector<Endpoint> endpoints);
  // Stops keeping the leases alive; the records lapse with their leases.
  ~Registrar();

  // Registers the main instance, then one extra instance per endpoint with
  // a host (see ExtraInstances). Throws the first failure; instances
  // registered before it stay registered. A main endpoint URL that does not
  // parse is thrown after the main instance is registered.
  void Register(const context::Context& ctx, const ServiceInstance& instance);
  // Deletes the main instance's record. The extra instances are left to
  // their leases.
  void Deregister(const context::Context& ctx, const ServiceInstance& instance);

 private:
  std::unique_ptr<etcd::Registry> registry_;
  std::vector<Endpoint> endpoints_;
};

// A random (version 4) UUID in its 36-character text form.
std::string NewUUID();

// The extra instances for the endpoints with a host, in list order: each has
// the main instance's name and version, the entry's metadata, a fresh id
// from new_id, and the endpoints "http://host:port" then "grpc://host:port"
// (an IPv6 host in brackets). A port is the entry's own when it lies in
// 1..65535, else the port of the main instance's last http/https (grpc) URL;
// with neither, that URL is left out. Throws "parse \"<url>\": <why>" when a
// main endpoint URL does not parse.
std::vector<ServiceInstance> ExtraInstances(const ServiceInstance& main, const std::vector<Endpoint>& endpoints,
                                            const std::function<std::string()>& new_id = NewUUID);

}  // namespace service::app
