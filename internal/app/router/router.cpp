#include "internal/app/router/router.h"

#include <memory>

#include "service/errors/errors.h"
#include "service/web/ginx/ginx.h"

namespace app::router {

namespace web = service::web;

void Router::Register(service::app::Engine& engine) {
  auto core = engine.Group(Prefixes());
  auto ws = core.Group("/ws");
  ws.GET("/:type", [](service::app::RequestContext& c) {
    // The subscription protocol comes with the websocket service; until then
    // a session is accepted and closed at once.
    const bool upgraded = c.Upgrade([](std::shared_ptr<web::engine::WebsocketConn> conn) {
      web::engine::CloseWebsocket(std::move(conn));
    });
    if (!upgraded) {
      web::ginx::ResError(c, service::errors::New("websocket: the client is not using the websocket protocol: "
                                                  "'upgrade' token not found in 'Connection' header"));
    }
  });
}

}  // namespace app::router
