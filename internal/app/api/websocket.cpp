/*
 * Fallback websocket endpoint: completes the handshake only to close the connection, and answers a
 * request that cannot be upgraded with an error.
 */
#include "internal/app/api/websocket.h"

#include <memory>

#include "service/errors/errors.h"
#include "service/web/engine/request_context.h"
#include "service/web/ginx/ginx.h"

namespace app::api {

namespace engine = service::web::engine;

void Websocket::ReceiveDataWs(engine::RequestContext& c) {
  // The callback moves its reference into the close, so nothing here keeps the connection.
  const bool upgraded =
      c.Upgrade([](std::shared_ptr<engine::WebsocketConn> conn) { engine::CloseWebsocket(std::move(conn)); });
  if (!upgraded) {
    service::web::ginx::ResError(c, service::errors::New("websocket: the client is not using the websocket protocol: "
                                                         "'upgrade' token not found in 'Connection' header"));
  }
}

}  // namespace app::api
