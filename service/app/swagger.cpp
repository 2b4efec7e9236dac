/*
 * Serves the API document and its page from memory, with no file access at run time. The document
 * and the asset table are built on first use and then shared for the life of the process. A
 * request is matched against the document's path first and then against the asset names, and ends
 * in the no-route reply if neither fits.
 */
#include "service/app/swagger.h"

#include <vector>

#include "service/app/http_server.h"
#include "service/json/json.h"
#include "service/json/value.h"

// The asset list is included twice with different meanings of this macro. Here it declares the two
// symbols that bound each file's bytes; in SwaggerAssets it builds the table rows, whose length is
// end minus start.
#define SWAGGER_ASSET(n, name) extern "C" const char swagger_asset_##n##_start[], swagger_asset_##n##_end[];
#include "swagger_assets.inc"
#undef SWAGGER_ASSET

namespace service::app {

namespace {

std::string_view ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

const std::string& SwaggerDoc() {
  // Initialised once, even when several threads make the first call, so the returned reference
  // stays valid and unchanged.
  static const std::string doc = [] {
    json::Value d = json::Value::object();
    d["swagger"] = "2.0";
    d["info"] = {{"title", "websocket数据服务"},
                 {"description", "云平台websocket数据服务接口文档"},
                 {"contact", json::Value::object()},
                 {"version", ""}};
    d["host"] = "";
    d["basePath"] = "/core";
    d["schemes"] = {"http", "https"};
    d["paths"] = json::Value::object();
    d["securityDefinitions"] = {
        {"ApiKeyAuth", {{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}}};
    return json::Marshal(d);
  }();
  return doc;
}

const std::vector<SwaggerAsset>& SwaggerAssets() {
  static const std::vector<SwaggerAsset> assets = {
#define SWAGGER_ASSET(n, name)                                                                  \
  SwaggerAsset{name, ContentTypeOf(name),                                                       \
               std::string_view(swagger_asset_##n##_start,                                      \
                                static_cast<std::size_t>(swagger_asset_##n##_end - swagger_asset_##n##_start))},
#include "swagger_assets.inc"
#undef SWAGGER_ASSET
  };
  return assets;
}

HandlerFunc SwaggerHandler(std::string doc) {
  return [doc = std::move(doc)](RequestContext& c) {
    std::string any = c.Param("any");
    if (any == "/doc.json") {
      c.Data(200, "application/json; charset=utf-8", doc);
      c.Abort();
      return;
    }
    // The bare directory path is served as the page itself.
    if (any == "/" || any.empty()) any = "/index.html";
    for (const SwaggerAsset& asset : SwaggerAssets()) {
      // The parameter starts with a slash and the names do not: "/index.html" has 11 characters,
      // "index.html" 10. Comparing lengths first skips most names cheaply.
      if (any.size() == asset.Name.size() + 1 && std::string_view(any).substr(1) == asset.Name) {
        c.Data(200, std::string(asset.ContentType), std::string(asset.Content));
        c.Abort();
        return;
      }
    }
    NoRouteReply(c);
  };
}

}  // namespace service::app
