// The HTTP/1.1 server the engine is mounted on.
//
// Threads: IoThreads io_contexts, each run by one thread of its own, do all
// network I/O; accepted connections are dealt round them in turn, and each is
// a coroutine on a strand of its own on its context. A request's chain
// (middlewares and handlers, which may block on Redis and the like) runs on a
// worker pool (the process's, from Pool, or one of the server's own of
// Workers threads), never on an I/O thread; the connection
// waits for it without holding a thread. A websocket taken over stays on its
// connection's strand and reaches the same worker pool for blocking calls
// (websocket_conn.h).
//
// Bad input never holds a thread: a request must arrive whole within
// ReadTimeout (an idle keep-alive connection is closed after it too);
// oversized headers get 431, oversized bodies 413, malformed requests 400,
// and each of these closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/web/engine/engine.h"

namespace boost::asio {
class thread_pool;
}

namespace service::web::engine {

struct ServerOptions {
  std::string Host;  // empty: every interface
  int Port = 0;      // 0: any free port
  // The deadline of each request's context; 0: none. A websocket upgrade
  // gets none (its session outlives the request).
  std::chrono::seconds Timeout{0};
  // The number of I/O threads (one io_context each). The websocket sessions
  // run on them: with one shared by thousands of subscribers they are the
  // push path's bound. 0: half the machine's cores, at least 2 and at most 8.
  std::size_t IoThreads = 0;
  // The worker pool of the chains and of the websocket sessions' blocking
  // calls: the process's (the wiring's), which Stop leaves running, waiting
  // only for the server's own chains; null: one of the server's own with
  // `Workers` threads, stopped by Stop.
  std::shared_ptr<boost::asio::thread_pool> Pool;
  std::size_t Workers = 16;
  // Runs before each chain (request_context.h); the connection waits for it
  // without a thread, so a check that waits on a store holds no worker.
  PrepareFunc Prepare;
  std::size_t HeaderLimit = 16 * 1024;
  std::uint64_t BodyLimit = 8 * 1024 * 1024;
  std::chrono::milliseconds ReadTimeout{30000};
  // How long Stop waits for requests in progress.
  std::chrono::milliseconds StopTimeout{10000};
};

class HttpServer {
 public:
  // The engine must outlive the server.
  HttpServer(const Engine& engine, ServerOptions options);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts serving; throws std::runtime_error ("listen tcp
  // <addr>: <why>") when the address cannot be bound. Once only.
  void Start();
  // Binds and listens without serving yet (connections wait in the backlog
  // until Start); throws as Start does. Then Start serves on that socket.
  void Listen();
  // The bound port (after Listen or Start).
  int Port() const;
  // "host:port" as listened on.
  std::string Address() const;
  // The context every request's context derives from (the background one
  // unless set; the application's identity, service/context/app_info.h).
  // Before Start only.
  void SetBaseContext(context::Context base);
  // Stops accepting, closes idle connections, lets requests in progress end
  // within StopTimeout, then stops the threads. Idempotent; safe from any
  // thread but the server's own.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace service::web::engine
