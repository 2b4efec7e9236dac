// A connection taken over for a websocket (RequestContext::Upgrade). Heavy:
// include it only where websocket sessions are written.
//
// Threads: the stream's executor is the connection's strand, on the one
// io_context (and so the one I/O thread) the connection was given when it was
// accepted; every operation on the stream runs there, one writer at a time.
// The session is not bound by the HTTP request deadline: Ctx keeps the
// request's values (log fields) but has no deadline. The stream has the
// websocket timeouts suggested for a server (handshake 30 s; idle 300 s, with
// pings at half of it), none of the HTTP server's.
#pragma once

#include <memory>

#include "service/context/context.h"
#include "service/net/asio.h"
#include "service/web/engine/write_behind.h"

namespace service::web::engine {

// Writes gather behind the one in progress (write_behind.h): frames pushed to
// a client that fell behind leave in one socket write.
using WebsocketStream = boost::beast::websocket::stream<WriteBehind<boost::beast::tcp_stream>>;

class WebsocketConn {
  // The connection's I/O context (the one its strand is on) and the server's
  // worker pool stay alive while a session holds its stream (declared first:
  // released after the stream).
  std::shared_ptr<boost::asio::io_context> ioc_;
  std::shared_ptr<boost::asio::thread_pool> pool_;

 public:
  WebsocketConn(std::shared_ptr<boost::asio::io_context> ioc, std::shared_ptr<boost::asio::thread_pool> pool,
                WebsocketStream stream, context::Context ctx)
      : ioc_(std::move(ioc)), pool_(std::move(pool)), Stream(std::move(stream)), Ctx(std::move(ctx)) {}

  // The server's worker pool (the process's, when the wiring handed one
  // over), for calls that may block (never block the stream's strand). One of
  // the server's own is stopped when the server stops.
  boost::asio::thread_pool::executor_type Workers() const { return pool_->get_executor(); }

  WebsocketStream Stream;  // accepted
  context::Context Ctx;    // the request's context without its deadline
};

}  // namespace service::web::engine
