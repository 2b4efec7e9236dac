// The `JWTAuth` section: how the token authority signs, checks and revokes
// tokens. Header-only, so that what reads it does not link the loader.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace service::init::auther {

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;  // "HS256", "HS384", else HMAC-SHA-512
  std::string SigningKey;
  std::int64_t Expired = 0;  // seconds
  std::string Store;
  std::string FilePath;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(JWTAuth, Enable, "Enable"), JSON_FIELD(JWTAuth, SigningMethod, "SigningMethod"),
                           JSON_FIELD(JWTAuth, SigningKey, "SigningKey"), JSON_FIELD(JWTAuth, Expired, "Expired"),
                           JSON_FIELD(JWTAuth, Store, "Store"), JSON_FIELD(JWTAuth, FilePath, "FilePath"),
                           JSON_FIELD(JWTAuth, RedisDB, "RedisDB"), JSON_FIELD(JWTAuth, RedisPrefix, "RedisPrefix"));
  }
};

}  // namespace service::init::auther
