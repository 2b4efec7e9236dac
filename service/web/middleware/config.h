// The sections of the HTTP middleware (`CORS`, `GZIP`, `RateLimiter`).
// Header-only, so that the middleware does not link the loader (and with it
// etcd and gRPC).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "service/json/record.h"

namespace service::web::middleware {

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;  // seconds

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(CORS, Enable, "Enable"), JSON_FIELD(CORS, AllowOrigins, "AllowOrigins"),
                           JSON_FIELD(CORS, AllowMethods, "AllowMethods"),
                           JSON_FIELD(CORS, AllowHeaders, "AllowHeaders"),
                           JSON_FIELD(CORS, AllowCredentials, "AllowCredentials"), JSON_FIELD(CORS, MaxAge, "MaxAge"));
  }
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GZIP, Enable, "Enable"),
                           JSON_FIELD(GZIP, ExcludedExtentions, "ExcludedExtentions"),
                           JSON_FIELD(GZIP, ExcludedPaths, "ExcludedPaths"));
  }
};

struct RateLimiter {
  bool Enable = false;
  std::int64_t Count = 0;    // requests per second per project
  std::int64_t RedisDB = 0;  // database index

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(RateLimiter, Enable, "Enable"), JSON_FIELD(RateLimiter, Count, "Count"),
                           JSON_FIELD(RateLimiter, RedisDB, "RedisDB"));
  }
};

}  // namespace service::web::middleware
