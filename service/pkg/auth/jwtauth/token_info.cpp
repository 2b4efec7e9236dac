/*
 * Renders an issued token as JSON from the fields its type lists.
 */
#include "service/pkg/auth/jwtauth/token_info.h"

#include "service/json/json.h"

namespace service::pkg::auth::jwtauth {

std::string tokenInfo::EncodeToJSON() const { return json::Marshal(*this); }

}  // namespace service::pkg::auth::jwtauth
