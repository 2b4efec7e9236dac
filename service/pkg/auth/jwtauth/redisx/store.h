// The revocation store in Redis: a revoked token is the key Prefix + token,
// holding "1" until the token would have expired.
//
// Safe for concurrent use: its only state is in Redis, and the client it
// uses is shared and thread-safe. Calls block on Redis: run them on the
// worker pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/pkg/auth/storer.h"

namespace service::redisdb {
class Client;
}

namespace service::pkg::auth::jwtauth::redisx {

class Store final : public Storer {
 public:
  // `cli` must outlive the store.
  Store(redisdb::Client& cli, std::string prefix) : Cli(cli), Prefix(std::move(prefix)) {}

  bool Check(const context::Context& ctx, const std::string& token) const override;
  // One pipeline of EXISTS, one per token.
  std::vector<bool> CheckMany(const context::Context& ctx, const std::vector<std::string>& tokens) const override;
  void Set(const context::Context& ctx, const std::string& token, std::chrono::milliseconds expiration) const override;
  // Whether a revocation was removed. The authority never calls it.
  bool Delete(const context::Context& ctx, const std::string& token) const;

  redisdb::Client& Cli;
  const std::string Prefix;

 private:
  std::string Key(const std::string& token) const { return Prefix + token; }
};

std::unique_ptr<Store> NewStore(redisdb::Client& cli, std::string prefix);

}  // namespace service::pkg::auth::jwtauth::redisx
