// A connection taken over for a websocket (RequestContext::Upgrade). Heavy:
// include it only where websocket sessions are written.
//
// Threads: the stream's executor is the connection's strand; every operation
// on the stream runs there, one writer at a time. The session is not bound by
// the HTTP request deadline: Ctx keeps the request's values (log fields) but
// has no deadline. The stream has the websocket timeouts suggested for a
// server (handshake 30 s; idle 300 s, with pings at half of it), none of the
// HTTP server's.
#pragma once

#include <memory>

#include "service/context/context.h"
#include "service/net/asio.h"

namespace service::web::engine {

using WebsocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

class WebsocketConn {
  // The server's I/O context stays alive while a session holds its stream
  // (declared first: released after the stream).
  std::shared_ptr<void> keep_alive_;

 public:
  WebsocketConn(std::shared_ptr<void> keep_alive, WebsocketStream stream, context::Context ctx)
      : keep_alive_(std::move(keep_alive)), Stream(std::move(stream)), Ctx(std::move(ctx)) {}

  WebsocketStream Stream;  // accepted
  context::Context Ctx;    // the request's context without its deadline
};

}  // namespace service::web::engine
