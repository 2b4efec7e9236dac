// The etcd connection settings: the `Etcd` section of the service configuration.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/duration.h"
#include "service/json/record.h"

namespace service::etcd {

struct Config {
  std::vector<std::string> Endpoints;  // empty: no etcd
  std::int64_t DialTimeout = 0;        // seconds
  std::string Username;
  std::string Password;
  json::Duration AutoSyncInterval;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, Endpoints, "Endpoints"),
                           JSON_FIELD(Config, DialTimeout, "DialTimeout"),
                           JSON_FIELD(Config, Username, "Username"), JSON_FIELD(Config, Password, "Password"),
                           JSON_FIELD(Config, AutoSyncInterval, "AutoSyncInterval"));
  }
};

}  // namespace service::etcd
