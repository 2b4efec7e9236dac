// Which requests a middleware leaves alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/web/engine/request_context.h"

namespace service::web::middleware {

using engine::HandlerFunc;
using engine::RequestContext;

// True: the middleware skips the request.
using SkipperFunc = std::function<bool(const RequestContext&)>;

// Whether any skip function, tried in list order, skips the request.
bool SkipHandler(const RequestContext& c, const std::vector<SkipperFunc>& skippers);

// Skips every request whose path begins with none of the prefixes.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

}  // namespace service::web::middleware
