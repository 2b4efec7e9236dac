// Sets the response header "X-Trace-Id" to the request's trace id (32
// hexadecimal digits, empty when the request is not traced).
#pragma once

#include <vector>

#include "service/web/middleware/skipper.h"

namespace service::web::middleware {

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers = {});

}  // namespace service::web::middleware
