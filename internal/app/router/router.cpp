/*
 * Routes websocket requests to the API object; the handler captures this, so the router must
 * outlive the engine's routes.
 */
#include "internal/app/router/router.h"

namespace app::router {

void Router::Register(service::app::Engine& engine) {
  auto core = engine.Group(Prefixes());
  auto ws = core.Group("/ws");
  ws.GET("/:type", [this](service::app::RequestContext& c) { WebsocketAPI.ReceiveDataWs(c); });
}

}  // namespace app::router
