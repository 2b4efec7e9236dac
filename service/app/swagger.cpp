#include "service/app/swagger.h"

#include "service/app/http_server.h"
#include "service/json/json.h"
#include "service/json/value.h"

namespace service::app {

const std::string& SwaggerDoc() {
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

HandlerFunc SwaggerHandler() {
  return [](RequestContext& c) {
    const std::string any = c.Param("any");
    if (any == "/doc.json") {
      c.Data(200, "application/json; charset=utf-8", SwaggerDoc());
    } else if (any == "/" || any == "/index.html") {
      c.Data(200, "text/html; charset=utf-8",
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>websocket数据服务</title></head>"
             "<body><h1>websocket数据服务</h1><p><a href=\"doc.json\">doc.json</a> (OpenAPI 2.0)</p></body></html>");
    } else {
      NoRouteReply(c);
      return;
    }
    c.Abort();
  };
}

}  // namespace service::app
