#include "cmd/vesprin-token/token.h"

#include <memory>
#include <tuple>
#include <vector>

#include "service/config/config.h"
#include "service/config/loader.h"
#include "service/context/context.h"
#include "service/json/record.h"
#include "service/pkg/auth/jwtauth/jwt_auth.h"

namespace cmd::vesprin_token {

namespace {

namespace jwtauth = service::pkg::auth::jwtauth;

// Only the framework's sections of the file matter here.
struct File {
  service::config::Config App;
  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(File, App, "App")); }
};

// The same choice the service's authority makes: anything but "HS256" and
// "HS384" is HMAC-SHA-512.
jwtauth::SigningMethod MethodOf(const std::string& name) {
  if (name == "HS256") return jwtauth::SigningMethod::HS256;
  if (name == "HS384") return jwtauth::SigningMethod::HS384;
  return jwtauth::SigningMethod::HS512;
}

}  // namespace

std::string MakeToken(const Request& request) {
  File file;
  service::config::ScanFile(request.conf, file);
  const service::config::JWTAuth& c = file.App.JWTAuth;
  std::vector<jwtauth::Option> opts{jwtauth::SetSigningMethod(MethodOf(c.SigningMethod)),
                                    jwtauth::SetSigningKey(c.SigningKey)};
  const std::int64_t expired = request.expired > 0 ? request.expired : c.Expired;
  if (expired > 0) opts.push_back(jwtauth::SetExpired(expired));
  // No revocation store: issuing never consults it.
  const auto authority = jwtauth::New(nullptr, opts);
  const auto token = authority->GenerateToken(service::context::Background(), {.TokenType = "project"},
                                              request.project, request.user);
  return token->GetAccessToken();
}

}  // namespace cmd::vesprin_token
