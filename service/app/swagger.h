// The API document ("swagger" instance): an OpenAPI 2.0 document with the
// service's header values. Its paths are empty: this service documents no
// REST interface of its own.
#pragma once

#include <string>

#include "service/app/router.h"

namespace service::app {

// The document's JSON text.
const std::string& SwaggerDoc();

// The page under ".../swagger/*any": "doc.json" is the document, "" and
// "index.html" a small page that links it; anything else the no-route reply.
HandlerFunc SwaggerHandler();

}  // namespace service::app
