#include "tests/http/client.h"

#include <zlib.h>

#include <array>
#include <functional>
#include <stdexcept>

#include "service/net/asio.h"

namespace tests::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

bool EqualFold(const std::string& a, const std::string& b) {
  return beast::iequals(a, b);
}

// Runs the io_context until the operation ends or the wait passes.
void RunFor(net::io_context& ioc, std::chrono::steady_clock::duration wait, const char* what) {
  // Returns early once no work is left, which marks the context stopped. If it is not stopped, the
  // time ran out with an operation still pending.
  ioc.run_for(wait);
  if (!ioc.stopped()) throw std::runtime_error(std::string(what) + ": no answer within the wait");
}

tcp::endpoint Loopback(int port) { return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

// Copies everything out of the Beast message, whose fields are views into it. Repeated headers
// stay separate entries in the order received.
Response FromBeast(const bhttp::response<bhttp::string_body>& res) {
  Response out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = res.body();
  return out;
}

}  // namespace

// An empty result can also mean a header with an empty value; HasHeader tells the two apart.
std::string Response::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Response::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

Response Request(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                 const std::string& body) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kWait);
  stream.connect(Loopback(port));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  // A method unknown to Beast maps to verb::unknown, so its text is set separately and goes out as
  // the caller wrote it.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // insert keeps duplicates, so a caller can send the same header several times; the websocket
  // decorator uses set, where the last value wins.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Derives the length headers from the body, so it must follow the assignment above.
  req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  beast::error_code ignored;
  // The reply is already read, so an error because the server closed first does not matter.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return FromBeast(res);
}

WebsocketResult Websocket(int port, const std::string& target, const HeaderList& headers) {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).expires_after(kWait);
  beast::get_lowest_layer(ws).connect(Loopback(port));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  WebsocketResult out;
  beast::error_code ec;
  // The error_code overload keeps a refused upgrade from throwing: the caller gets the server's
  // status, headers and body, and closed_by_server stays false.
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  out.handshake.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.handshake.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.handshake.body = res.body();
  if (ec) return out;
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  // True only for a close frame. A data message or a connection dropped without one leaves it
  // false, since a single read is made.
  out.closed_by_server = ec == websocket::error::closed;
  return out;
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds wait) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(Loopback(port));
  net::write(socket, net::buffer(bytes));
  std::string out;
  std::array<char, 4096> chunk{};
  std::function<void()> read_more;
  // The lambda re-arms itself through a reference to read_more, which therefore has to live until
  // RunFor is done. Any read error, a reset as well as a normal end, finishes the exchange.
  read_more = [&] {
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      out.append(chunk.data(), n);
      if (!ec) read_more();
    });
  };
  read_more();
  RunFor(ioc, wait, "raw exchange");
  return out;
}

// The socket is declared after the io_context it depends on, so it is destroyed first.
struct IdleConnection::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
};

IdleConnection::IdleConnection(int port, const std::string& bytes) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(Loopback(port));
  if (!bytes.empty()) net::write(impl_->socket, net::buffer(bytes));
}

IdleConnection::~IdleConnection() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

// Reads and discards data until an error shows that the connection ended or the wait passes. The
// connection survives a false result, so the question can be asked again.
bool IdleConnection::ClosedByServer(std::chrono::milliseconds wait) {
  bool closed = false;
  std::array<char, 1024> chunk{};
  std::function<void()> read_more;
  read_more = [&] {
    impl_->socket.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t) {
      if (ec == net::error::operation_aborted) return;  // our own cancel below
      if (ec) {
        closed = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  // A context that ran out of work in an earlier call stays stopped, and run_for would return at
  // once without this.
  impl_->ioc.restart();
  impl_->ioc.run_for(wait);
  if (!closed) {
    // The pending read refers to local variables of this method. Cancelling it and running the
    // context until its handler has finished keeps it from touching them after the return.
    impl_->socket.cancel();
    impl_->ioc.restart();
    impl_->ioc.run();
  }
  return closed;
}

std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, MAX_WBITS + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 4096> chunk{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Only the filled part of the chunk is taken: 10000 bytes of output arrive as 4096, 4096 and
    // 1808. Truncated input ends the loop with a code other than Z_STREAM_END.
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  }
  // Releases the zlib state before the check, so the throw does not leak it.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
  return out;
}

}  // namespace tests::http
