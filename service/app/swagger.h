// The API document ("swagger" instance): an OpenAPI 2.0 document with the
// service's header values, and the API-document page over it. Its paths are
// empty: this service documents no REST interface of its own.
#pragma once

#include <string>
#include <string_view>

#include "service/app/router.h"

namespace service::app {

// The document's JSON text.
const std::string& SwaggerDoc();

// One file of the page, linked into the program (service/app/swagger: the
// npm package swagger-ui-dist and the page's configuration).
struct SwaggerAsset {
  std::string_view Name;         // "index.html", "swagger-ui-bundle.js", ...
  std::string_view ContentType;  // by the name's extension
  std::string_view Content;
};

// Every file of the page; the page loads them by these names.
const std::vector<SwaggerAsset>& SwaggerAssets();

// The page under ".../swagger/*any": "doc.json" is doc (the embedded
// document by default), "" and "index.html" the page, the page's files by
// their names, and anything else the no-route reply. The page shows doc
// with its models section hidden.
HandlerFunc SwaggerHandler(std::string doc = SwaggerDoc());

}  // namespace service::app
