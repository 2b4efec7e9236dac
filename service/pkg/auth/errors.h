// The token authority's own errors: "invalid token" (empty, revoked or not
// valid) and the code of a store that cannot be asked.
#pragma once

#include "service/errors/response_error.h"

namespace service::pkg::auth {

// Predefined, never modified; answer with a copy when members must differ.
inline const errors::ResponseError ErrInvalidToken =
    errors::detail::Predefined(401, 100010002, "无效令牌或者签名方法", nullptr);

// The code of "store错误,%s": the revocation store could not be asked, which
// says nothing about the token itself.
inline constexpr int kStoreUnavailable = 100010003;

}  // namespace service::pkg::auth
