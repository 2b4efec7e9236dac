// The API client's error helpers: a response error made of a text alone, and
// the response error of a failed HTTP reply.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/response_error.h"
#include "service/fmtx/fmtx.h"

namespace apiclient::errors {

using service::errors::ResponseError;

// Message = the formatted text; every other member empty.
template <class... A>
ResponseError NewMsg(std::string_view format, const A&... args) {
  ResponseError err;
  err.Message = service::fmtx::Sprintf(format, args...);
  return err;
}

// The body decoded as the platform's JSON error record (members matched in
// any case), or, when it does not decode, the body as Message; StatusCode is
// the HTTP status either way.
ResponseError ParseBody(int statusCode, const std::string& body);

}  // namespace apiclient::errors
