#include "service/pkg/auth/jwtauth/redisx/store.h"

#include <memory>
#include <utility>

#include "service/redisdb/client.h"

namespace service::pkg::auth::jwtauth::redisx {

bool Store::Check(const context::Context& ctx, const std::string& token) const {
  return Cli.Exists(ctx, {Key(token)}) > 0;
}

void Store::Set(const context::Context& ctx, const std::string& token, std::chrono::milliseconds expiration) const {
  Cli.Set(ctx, Key(token), "1", expiration);
}

bool Store::Delete(const context::Context& ctx, const std::string& token) const {
  return Cli.Del(ctx, {Key(token)}) > 0;
}

std::unique_ptr<Store> NewStore(redisdb::Client& cli, std::string prefix) {
  return std::make_unique<Store>(cli, std::move(prefix));
}

}  // namespace service::pkg::auth::jwtauth::redisx
