// The token authority's own "invalid token": empty, revoked or not valid.
#pragma once

#include "service/errors/response_error.h"

namespace service::pkg::auth {

// Predefined, never modified; answer with a copy when members must differ.
inline const errors::ResponseError ErrInvalidToken =
    errors::detail::Predefined(401, 100010002, "无效令牌或者签名方法", nullptr);

}  // namespace service::pkg::auth
