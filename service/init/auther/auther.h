// Builds the process's token authority from its configuration section.
#pragma once

#include <memory>

#include "service/init/auther/config.h"
#include "service/pkg/auth/auther.h"

namespace service::redisdb {
class Client;
}

namespace service::init::auther {

// The JWT authority with the Redis revocation store on `cli` (which must
// outlive it). "HS256" and "HS384", exactly as written, choose those methods;
// anything else HMAC-SHA-512. Throws std::invalid_argument when
// `SigningKey` is empty.
std::unique_ptr<pkg::auth::Auther> NewAuth(redisdb::Client& cli, const JWTAuth& c);

}  // namespace service::init::auther
