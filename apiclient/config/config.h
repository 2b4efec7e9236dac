// The platform API client settings: the `API` section of the service
// configuration, completed by the client set-up. Keys are the JSON names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace apiclient::config {

// Kind of the access key pair: "tenant" or "project".
using KeyType = std::string;

// Per-service settings, by discovery name.
struct Service {
  std::map<std::string, std::string> Metadata;  // node filter of this service

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Service, Metadata, "metadata")); }
};

struct Config {
  std::string EtcdConfig;                        // empty means "/movane/config/pro.json"
  std::map<std::string, std::string> Metadata;   // node filter of services without one
  std::map<std::string, Service> Services;
  KeyType Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  std::uint64_t Timeout = 0;  // seconds; 0 means the default
  std::int64_t Limit = 0;     // MiB; 0 means the default
  bool Debug = false;
  // TLS towards the platform's services (gRPC and REST); plaintext when off.
  bool Tls = false;
  std::string CaFile;  // PEM roots that verify the services; empty: the system's

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, EtcdConfig, "etcdConfig"), JSON_FIELD(Config, Metadata, "metadata"),
                           JSON_FIELD(Config, Services, "services"), JSON_FIELD(Config, Type, "type"),
                           JSON_FIELD(Config, ProjectId, "projectId"), JSON_FIELD(Config, AK, "ak"),
                           JSON_FIELD(Config, SK, "sk"), JSON_FIELD(Config, Timeout, "timeout"),
                           JSON_FIELD(Config, Limit, "limit"), JSON_FIELD(Config, Debug, "debug"),
                           JSON_FIELD(Config, Tls, "tls"), JSON_FIELD(Config, CaFile, "caFile"));
  }
};

}  // namespace apiclient::config
