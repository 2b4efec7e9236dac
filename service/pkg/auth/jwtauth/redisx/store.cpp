/*
 * Keeps revocations as Redis keys, so a lookup is a test for existence and the stored value is
 * never read. Set writes what Check and CheckMany look for, and all of them build the name through
 * Key, so stores must share a prefix to see the same revocations.
 */
#include "service/pkg/auth/jwtauth/redisx/store.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "service/redisdb/client.h"

namespace service::pkg::auth::jwtauth::redisx {

bool Store::Check(const context::Context& ctx, const std::string& token) const {
  return Cli.Exists(ctx, {Key(token)}) > 0;
}

std::vector<bool> Store::CheckMany(const context::Context& ctx, const std::vector<std::string>& tokens) const {
  redisdb::Pipeline pipe = Cli.Pipeline();
  std::vector<redisdb::Cmd<std::int64_t>> cmds;
  cmds.reserve(tokens.size());
  for (const std::string& t : tokens) cmds.push_back(pipe.Exists({Key(t)}));
  // Exec throws the first failure: the whole batch then fails, as one Check would.
  (void)pipe.Exec(ctx);
  std::vector<bool> revoked;
  revoked.reserve(cmds.size());
  // Results are readable only after Exec has run; they follow the order of `tokens`, which
  // CheckTokens relies on.
  for (const auto& c : cmds) revoked.push_back(c.Val() > 0);
  return revoked;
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
