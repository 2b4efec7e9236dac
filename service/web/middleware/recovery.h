// Catches a failure of the rest of the chain, logs it with its stack and
// answers the internal error.
#pragma once

#include "service/web/middleware/skipper.h"

namespace service::web::middleware {

HandlerFunc RecoveryMiddleware();

}  // namespace service::web::middleware
