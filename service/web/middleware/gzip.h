// Gzip compression of replies (level 9).
#pragma once

#include "service/web/middleware/config.h"
#include "service/web/middleware/skipper.h"

namespace service::web::middleware {

// Whether the request's reply may be compressed: its Accept-Encoding names
// gzip, it is no connection upgrade and no event stream, its path's
// extension is not excluded (an empty list excludes none) and its path
// begins with no excluded path.
bool ShouldCompress(const RequestContext& c, const GZIP& cfg);

// Compresses the reply body after the rest of the chain when ShouldCompress;
// a websocket handshake and an empty body are never compressed.
HandlerFunc GzipMiddleware(const GZIP& cfg);

// Gzip of data at the given zlib level; throws std::runtime_error on failure.
std::string GzipCompress(std::string_view data, int level);

}  // namespace service::web::middleware
