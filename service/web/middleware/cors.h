// Cross-origin resource sharing.
#pragma once

#include "service/web/middleware/config.h"
#include "service/web/middleware/skipper.h"

namespace service::web::middleware {

// Throws std::invalid_argument for contradictory settings: no origin; an
// origin with no "*" that begins with neither "http://" nor "https://";
// "*" together with AllowCredentials (a browser refuses that reply).
void ValidateCORS(const CORS& cfg);

// ValidateCORS, then the middleware: a request with an Origin that is not
// allowed gets 403; a preflight (OPTIONS with an Origin) gets 204 with the
// allowed methods, headers and max age; other requests get the allowed
// origin (and credentials) headers and continue.
HandlerFunc CORSMiddleware(const CORS& cfg);

// The requests CORSMiddleware answers itself, ending the chain there: an
// origin it refuses and a preflight.
SkipperFunc CORSAnswers(const CORS& cfg);

}  // namespace service::web::middleware
