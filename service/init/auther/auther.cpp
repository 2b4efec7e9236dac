/*
 * Translates the configuration section into options for the JWT authority and joins it to a Redis
 * store that uses the configured prefix.
 */
#include "service/init/auther/auther.h"

#include <string>
#include <utility>
#include <vector>

#include "service/pkg/auth/errors.h"
#include "service/pkg/auth/jwtauth/jwt_auth.h"
#include "service/pkg/auth/jwtauth/redisx/store.h"

namespace service::init::auther {

namespace jwtauth = pkg::auth::jwtauth;

std::unique_ptr<pkg::auth::Auther> NewAuth(redisdb::Client& cli, const JWTAuth& c) {
  jwtauth::SigningMethod method = jwtauth::SigningMethod::HS512;
  if (c.SigningMethod == "HS256") {
    method = jwtauth::SigningMethod::HS256;
  } else if (c.SigningMethod == "HS384") {
    method = jwtauth::SigningMethod::HS384;
  }
  // The key function captures its own copy of the signing key, so it does not depend on c after
  // this call returns.
  std::vector<jwtauth::Option> opts{
      jwtauth::SetExpired(c.Expired),
      jwtauth::SetSigningKey(c.SigningKey),
      jwtauth::SetKeyfunc([key = c.SigningKey](const jwtauth::Token& token) {
        // A token without a method is refused before the key is handed out.
        if (!token.Method) throw pkg::auth::ErrInvalidToken;
        return key;
      }),
      jwtauth::SetSigningMethod(method),
  };
  return jwtauth::New(jwtauth::redisx::NewStore(cli, c.RedisPrefix), opts);
}

}  // namespace service::init::auther
