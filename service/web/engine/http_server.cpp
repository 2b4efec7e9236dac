/*
 * Binds a listening socket, accepts connections and drives each through a read, prepare, run,
 * reply loop until it closes or becomes a websocket. Impl::Listen makes the acceptor, Impl::Serve
 * starts the I/O threads and the Accept coroutine, and Accept spawns one Serve coroutine per
 * socket. That coroutine reads on its strand, hands the request to RunChain on the worker pool and
 * resumes on the strand to write the reply. The mutex guards the connection registry, the busy
 * flags, the chain count and the stop flags, and through these Stop decides whom to wake and what
 * to wait for.
 */
#include "service/web/engine/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/logger/logger.h"
#include "service/net/asio.h"
#include "service/web/engine/websocket_conn.h"

namespace service::web::engine {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A host containing a colon is taken as an IPv6 literal and bracketed so that the port stays
// readable: "::" and 8080 give "[::]:8080", while an empty host gives ":8080".
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string WhyText(const beast::error_code& ec) { return ec.message(); }

}  // namespace

// One open connection: the server closes it on stop when it waits between
// requests. Touched only on the connection's strand, except `busy` and the
// registry's set, which the server's mutex guards.
struct Connection {
  beast::tcp_stream* stream = nullptr;
  // True from the moment a request has been read whole until its reply is written; Stop leaves
  // such a connection alone.
  bool busy = false;
};

namespace {

// An explicit count is used as given, without the clamp. Otherwise 12 cores give 6 and 32 give 16,
// cut to 8; hardware_concurrency may report 0 when it cannot tell, which the lower bound turns
// into 2.
std::size_t IoThreadCount(const ServerOptions& options) {
  if (options.IoThreads != 0) return options.IoThreads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

}  // namespace

struct HttpServer::Impl {
  // The pool initializer reads `options`, not the moved-from `o`, which works because `options` is
  // declared before `pool` and so is initialized first.
  Impl(const Engine& e, ServerOptions o)
      : engine(e),
        options(std::move(o)),
        pool(options.Pool ? options.Pool : std::make_shared<net::thread_pool>(options.Workers)) {
    const std::size_t n = IoThreadCount(options);
    iocs.reserve(n);
    // Hint 1: each context is run by one thread, so its scheduler keeps the
    // handlers that thread posts to itself off the shared queue and its lock.
    for (std::size_t i = 0; i < n; ++i) iocs.push_back(std::make_shared<net::io_context>(1));
  }

  const Engine& engine;
  const ServerOptions options;
  context::Context base;  // set before Start, then only read
  // One per I/O thread, each run by that thread alone; a connection lives on
  // one of them. Shared with the websocket connections taken over, which keep
  // theirs alive. The acceptor and the resolver use the first.
  std::vector<std::shared_ptr<net::io_context>> iocs;
  // Keeps run() from returning while a context has nothing to do; cleared by Stop.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  // Shared with the websocket connections too: their sessions hop to it.
  std::shared_ptr<net::thread_pool> pool;
  // Empty until Listen has fully succeeded, so Start can tell from it whether a socket is already
  // bound.
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  int port = 0;
  std::string address;

  // Held for short sections only, and not across a co_await: a coroutine could otherwise suspend
  // with the lock held and block its I/O thread's other connections.
  std::mutex mu;
  // Serves two waits in Stop, for no connections and for no chains, so both Leave and RunChain
  // notify it.
  std::condition_variable idle_cv;
  std::set<Connection*> connections;
  std::size_t chains = 0;  // on the pool (posted or running)
  // Raised under the mutex before Stop walks the registry, so a connection is either registered in
  // time for the walk or refused by Enter.
  bool stopping = false;
  bool started = false;
  bool stopped = false;

  void Listen();
  void Serve();
  void Stop();
  net::awaitable<void> Accept();
  // `io`: the index of the connection's context; an index, not a shared_ptr,
  // so a frame still queued at stop does not keep its context alive.
  net::awaitable<void> Serve(tcp::socket socket, std::size_t io);
  net::awaitable<void> RunChain(RequestContext* c);
  // options.Prepare, resuming on the connection's strand.
  net::awaitable<void> Prepare(RequestContext& c, net::any_io_executor strand);
  bool Enter(Connection* conn);
  void Leave(Connection* conn);
  void SetBusy(Connection* conn, bool busy);
};

// Tries the host as a literal address first and resolves it as a name only when that fails; of
// several results the first is used. The acceptor is built in a local and stored at the end, so a
// throw leaves `acceptor` empty.
void HttpServer::Impl::Listen() {
  const std::string host = options.Host;
  tcp::endpoint endpoint;
  beast::error_code ec;
  // An empty host starts as the IPv6 wildcard, which also takes IPv4 once v6_only is switched off
  // below.
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(options.Port));
  } else {
    const net::ip::address addr = net::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(addr, static_cast<unsigned short>(options.Port));
    } else {
      tcp::resolver resolver(*iocs.front());
      auto results = resolver.resolve(host, std::to_string(options.Port), ec);
      if (ec || results.empty()) {
        throw std::runtime_error("listen tcp " + HostPort(host, options.Port) + ": " + WhyText(ec));
      }
      endpoint = results.begin()->endpoint();
    }
  }
  // Captures `ec` by reference, so the message tells of the latest failed call.
  auto fail = [&](const char* what) {
    throw std::runtime_error("listen tcp " + HostPort(host, options.Port) + ": " + what + ": " + WhyText(ec));
  };
  tcp::acceptor a(*iocs.front());
  a.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(options.Port));
    ec.clear();
    a.open(endpoint.protocol(), ec);
  }
  if (ec) fail("open");
  if (endpoint.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  // Must come before bind to have effect. An option that cannot be set is no reason to give up:
  // bind overwrites `ec`, and only its result is checked.
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(endpoint, ec);
  if (ec) fail("bind");
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen");
  // Read back from the socket because a requested port of 0 makes the system choose one.
  port = a.local_endpoint().port();
  address = HostPort(host, port);
  acceptor.emplace(std::move(a));
}

// The guards come first, so that no thread finds its context without work and leaves run() at
// once. Accept is only queued here and begins when the first context's thread runs.
void HttpServer::Impl::Serve() {
  work.reserve(iocs.size());
  for (const auto& ioc : iocs) work.push_back(net::make_work_guard(*ioc));
  net::co_spawn(acceptor->get_executor(), Accept(), net::detached);
  threads.reserve(iocs.size());
  for (const auto& ioc : iocs) {
    threads.emplace_back([ioc] {
      // An exception thrown by a handler leaves run(), and the context may be run again without a
      // restart. A normal return means it was stopped, which ends the thread.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          logger::Errorf("http server: %s", e.what());
        }
      }
    });
  }
}

net::awaitable<void> HttpServer::Impl::Accept() {
  // Connections go round the contexts in turn, each on a strand of its own.
  std::size_t next = 0;
  for (;;) {
    beast::error_code ec;
    // The index is kept for Serve, which needs it to find the context this socket was bound to:
    // with 3 contexts the values go 0, 1, 2, 0.
    const std::size_t io = next;
    next = (next + 1) % iocs.size();
    tcp::socket socket =
        co_await acceptor->async_accept(net::make_strand(*iocs[io]), net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: keep serving those already open.
      logger::Warnf("http server accept: %s", ec.message());
      // Without the pause a lasting failure would make accept fail again at once and spin this
      // thread.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    // Fetched before the socket is moved into the coroutine; it is the strand given to
    // async_accept, so Serve runs there.
    auto ex = socket.get_executor();
    net::co_spawn(ex, Serve(std::move(socket), io), net::detached);
  }
}

// On false the caller just returns, and the socket closes with its stream.
bool HttpServer::Impl::Enter(Connection* conn) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  connections.insert(conn);
  return true;
}

// Must run before the Connection's coroutine frame goes away, since the registry holds a raw
// pointer into it.
void HttpServer::Impl::Leave(Connection* conn) {
  std::lock_guard lock(mu);
  connections.erase(conn);
  if (connections.empty()) idle_cv.notify_all();
}

void HttpServer::Impl::SetBusy(Connection* conn, bool busy) {
  std::lock_guard lock(mu);
  conn->busy = busy;
}

// Runs on the worker pool while the connection's coroutine is suspended, so `c` in that frame
// stays valid and has one user at a time. Exceptions end here as a 500 reply, and the count is
// then lowered on the normal and the failed path alike.
net::awaitable<void> HttpServer::Impl::RunChain(RequestContext* c) {
  try {
    engine.HandleContext(*c);
  } catch (const std::exception& e) {
    // Only reached without a recovery middleware.
    logger::Errorf("[panic]: %s", e.what());
    c->Data(500, "text/plain; charset=utf-8", "Internal Server Error");
  } catch (...) {
    logger::Errorf("[panic]: %s", "unknown exception");
    c->Data(500, "text/plain; charset=utf-8", "Internal Server Error");
  }
  {
    std::lock_guard lock(mu);
    --chains;
  }
  idle_cv.notify_all();
  co_return;
}

net::awaitable<void> HttpServer::Impl::Prepare(RequestContext& c, net::any_io_executor strand) {
  // Turns the callback style of PrepareFunc into something to co_await: the lambda receives the
  // coroutine's completion handler, and calling that handler resumes the coroutine.
  co_await net::async_initiate<const net::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // The handler can only be moved, while std::function needs a copyable callable, so it is
        // held through a shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The tracked executor counts as outstanding work on the connection's context for as long
        // as a copy of `done` exists.
        auto ex = net::prefer(strand, net::execution::outstanding_work.tracked);
        // Posts instead of calling the handler directly, because done() may come from any thread,
        // or from inside options.Prepare before it has returned.
        auto done = [h, ex] { net::post(ex, [h] { (*h)(); }); };
        try {
          options.Prepare(c, done);
        } catch (const std::exception& e) {
          logger::Errorf("http server: %s", e.what());
          // A preparation that throws counts as finished, so the connection goes on to its chain
          // and does not wait forever.
          done();
        }
      },
      net::use_awaitable);
}

namespace {

// The reply to a request that could not be read; empty for none (the
// connection is only closed).
std::optional<http::status> ReadFailureStatus(const beast::error_code& ec) {
  // The peer is gone, has been too slow or is being cut off by Stop, so there is nobody to answer.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
      ec == net::error::eof || ec == net::error::connection_reset || ec == http::error::partial_message) {
    return std::nullopt;
  }
  // The two limits belong to the same error category as the test below and must be checked first,
  // or they would be answered with 400.
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  // The parser's own errors: a malformed request.
  if (&ec.category() == &http::make_error_code(http::error::bad_target).category()) return http::status::bad_request;
  return std::nullopt;
}

}  // namespace

net::awaitable<void> HttpServer::Impl::Serve(tcp::socket socket, std::size_t io) {
  beast::tcp_stream stream(std::move(socket));
  // Lives in this coroutine's frame and is registered by address, so each way out after Enter has
  // to pass through Leave.
  Connection conn{&stream, false};
  if (!Enter(&conn)) co_return;
  std::string client_ip;
  {
    beast::error_code ec;
    const auto remote = stream.socket().remote_endpoint(ec);
    if (!ec) {
      net::ip::address addr = remote.address();
      // A dual-stack socket reports IPv4 peers as v4-mapped IPv6 addresses; unwrapping them gives
      // handlers the plain IPv4 form. If the peer's address cannot be read, the string stays
      // empty.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      client_ip = addr.to_string();
    }
  }

  // Declared outside the loop because a read may take in bytes of the next pipelined request,
  // which have to be there for the next round.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Catches a stop that came while this connection was busy, since Stop's walk skips busy
        // ones.
        if (stopping) break;
      }
      // A parser handles one message only, hence a new one for each request.
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.HeaderLimit));
      parser.body_limit(options.BodyLimit);
      // Set once and not renewed before the body, so idle wait, header and body share one budget
      // and a sender cannot stretch it by trickling bytes.
      stream.expires_after(options.ReadTimeout);
      beast::error_code ec;
      // The header is read apart from the body because a client that sent "Expect: 100-continue"
      // may hold the body back until it gets the interim reply.
      co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, go_on, net::redirect_error(net::use_awaitable, ec));
      }
      if (!ec && !parser.is_done()) {
        co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      }
      if (ec) {
        if (const auto status = ReadFailureStatus(ec)) {
          // The version is fixed at 11, HTTP/1.1, since a request that failed to parse may not
          // have yielded a usable one.
          http::response<http::string_body> res{*status, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.set(http::field::connection, "close");
          res.body() = std::string(http::obsolete_reason(*status));
          res.prepare_payload();
          // A fresh, short deadline: the one for reading may be almost used up.
          stream.expires_after(std::chrono::seconds(5));
          co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
        }
        break;
      }
      // From here Stop lets the request finish. Until now it could cancel the read, so a request
      // only half received at stop is dropped without a reply.
      SetBusy(&conn, true);
      http::request<http::string_body> req = parser.release();

      Headers headers;
      headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
      for (const auto& f : req) headers.push_back(HeaderField{std::string(f.name_string()), std::string(f.value())});
      const bool websocket = beast::websocket::is_upgrade(req);
      const context::Context& base = this->base;
      std::function<void()> cancel;
      context::Context ctx = base;
      // `cancel` stays empty when no deadline applies, which is why it is tested before the call
      // below.
      if (options.Timeout.count() > 0 && !websocket) {
        auto [with_deadline, cancel_fn] = base.WithTimeout(options.Timeout);
        ctx = std::move(with_deadline);
        cancel = std::move(cancel_fn);
      }
      // Only the body is moved out of `req`; its header fields are still needed for the websocket
      // handshake and the keep-alive decision.
      RequestContext c(std::string(req.method_string()), std::string(req.target()), std::move(headers),
                       std::move(req.body()), client_ip, ctx);
      stream.expires_never();

      if (options.Prepare) co_await Prepare(c, stream.get_executor());
      {
        std::lock_guard lock(mu);
        // Counted before the chain is posted, so that Stop also waits for one still queued on a
        // shared pool.
        ++chains;
      }
      // The chain runs on the pool, but this coroutine resumes on its own strand, where the reply
      // can be used without a lock.
      co_await net::co_spawn(pool->get_executor(), RunChain(&c), net::use_awaitable);
      if (cancel) cancel();

      if (c.Upgraded() && websocket) {
        // The websocket's own timeouts (handshake, idle with pings) replace
        // the HTTP ones from here on.
        stream.expires_never();
        auto ws_conn = std::make_shared<WebsocketConn>(iocs[io], pool, WebsocketStream(std::move(stream)),
                                                      c.RequestCtx());
        Headers extra = c.ResponseHeaders();
        ws_conn->Stream.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Adds the reply headers set by the chain to the handshake response, which Beast builds
        // itself.
        ws_conn->Stream.set_option(beast::websocket::stream_base::decorator(
            [extra = std::move(extra)](beast::websocket::response_type& res) {
              for (const HeaderField& h : extra) res.insert(h.Name, h.Value);
            }));
        // Takes the request already read; without it Beast would wait for another one from the
        // socket.
        co_await ws_conn->Stream.async_accept(req, net::redirect_error(net::use_awaitable, ec));
        SetBusy(&conn, false);
        Leave(&conn);
        if (!ec) {
          try {
            // The connection has left the registry by now, so Stop does not wait for the websocket
            // session to end.
            c.OnUpgrade()(std::move(ws_conn));
          } catch (const std::exception& e) {
            logger::Errorf("websocket: %s", e.what());
          }
        }
        // Returns instead of breaking out: the socket now belongs to the WebsocketConn, so the
        // shutdown and second Leave below must not run.
        co_return;
      }

      http::response<http::string_body> res{static_cast<http::status>(c.StatusCode()), req.version()};
      // insert, unlike set, keeps repeated names, so two Set-Cookie headers both reach the client.
      for (const HeaderField& h : c.ResponseHeaders()) res.insert(h.Name, h.Value);
      res.body() = std::move(c.ResponseBody());
      bool keep_alive = req.keep_alive();
      {
        std::lock_guard lock(mu);
        if (stopping) keep_alive = false;
      }
      res.keep_alive(keep_alive);
      // Derives the length header from the body, so it has to follow the body assignment.
      res.prepare_payload();
      stream.expires_after(options.ReadTimeout);
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      SetBusy(&conn, false);
      // need_eof is true when the reply's end is marked only by closing the connection.
      if (ec || !keep_alive || res.need_eof()) break;
    }
  } catch (const std::exception& e) {
    logger::Errorf("http connection: %s", e.what());
  }
  // The peer may already have closed, so a failed shutdown is of no interest.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  Leave(&conn);
}

// Works in order: refuse new connections, wake idle ones, wait up to StopTimeout, stop and join
// the I/O threads, then settle the pool. A repeated call returns at once, even if the first is
// still waiting.
void HttpServer::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    stopping = true;
    if (!started) {
      // Listening without serving: the port is given back now.
      if (acceptor) {
        beast::error_code ignored;
        acceptor->close(ignored);
      }
      return;
    }
  }
  // Stop accepting, and wake the connections that wait for a request.
  // Handlers still queued when the threads stop are dropped unrun, so the
  // raw `this` below is never used after Stop returns.
  net::post(acceptor->get_executor(), [this] {
    beast::error_code ignored;
    acceptor->close(ignored);
  });
  {
    std::lock_guard lock(mu);
    for (Connection* conn : connections) {
      if (conn->busy) continue;
      beast::tcp_stream* stream = conn->stream;
      net::post(stream->get_executor(), [this, conn, stream] {
        std::lock_guard inner(mu);
        // Things may have changed between the post and this run. The registry is checked first,
        // since `conn` may only be dereferenced while it is still registered.
        if (connections.count(conn) == 0 || conn->busy) return;
        stream->cancel();
      });
    }
  }
  {
    std::unique_lock lock(mu);
    // The result is ignored on purpose: when time runs out, the connections left are cut off by
    // stopping the contexts.
    idle_cv.wait_for(lock, options.StopTimeout, [&] { return connections.empty(); });
  }
  work.clear();
  for (const auto& ioc : iocs) ioc->stop();
  // Joining is why Stop must not be called from an I/O thread, which would wait for itself.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  if (!options.Pool) {
    // Chains still queued on the server's own pool are dropped; join waits for those already
    // running.
    pool->stop();
    pool->join();
    return;
  }
  // A shared pool runs on: wait for this server's chains only.
  std::unique_lock lock(mu);
  // Has no time limit, because a running chain still uses this object and a request context held
  // in a connection's frame.
  idle_cv.wait(lock, [&] { return chains == 0; });
}

// Both lambdas own `conn`, so the stream outlives the close handshake and is released with the
// completion handler, whatever its result.
void CloseWebsocket(std::shared_ptr<WebsocketConn> conn) {
  if (!conn) return;
  // Bound before `conn` is moved into the lambda, since the pointer may be empty by the time
  // get_executor is evaluated.
  WebsocketStream& ws = conn->Stream;
  net::dispatch(ws.get_executor(), [conn = std::move(conn)]() mutable {
    WebsocketStream& stream = conn->Stream;
    stream.async_close(beast::websocket::close_code::normal, [conn = std::move(conn)](beast::error_code) {});
  });
}

HttpServer::HttpServer(const Engine& engine, ServerOptions options)
    : impl_(std::make_shared<Impl>(engine, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

// `started` is raised only after Serve, so when binding throws, Stop takes its short path and does
// not look for threads to join.
void HttpServer::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) throw std::logic_error("http server: started twice");
  }
  if (!impl_->acceptor) impl_->Listen();
  impl_->Serve();
  std::lock_guard lock(impl_->mu);
  impl_->started = true;
}

void HttpServer::Listen() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->acceptor || impl_->started || impl_->stopped) throw std::logic_error("http server: listened twice");
  }
  impl_->Listen();
}

// Takes no lock: the I/O threads read the context freely, so it has to be in place before they are
// started.
void HttpServer::SetBaseContext(context::Context base) { impl_->base = std::move(base); }

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const { return impl_->address; }

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace service::web::engine
