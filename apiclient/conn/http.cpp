/*
 * Sends one HTTP/1.1 request over a connection made for it alone, plain or TLS, and blocks until
 * the reply is read. HttpDo splits the address, resolves and connects, then hands the stream to
 * Exchange, which is the same for both kinds of stream. Nothing is shared between calls: the
 * io_context, the TLS context and the socket end with the call.
 */
#include "apiclient/conn/http.h"

#include <stdexcept>

#include "service/net/asio.h"

// Only this file speaks TLS over Asio: the bodies of Asio's SSL layer are
// compiled here, once.
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/ssl.hpp>

namespace apiclient::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Cuts at the last colon and strips the brackets of an IPv6 host: "[::1]:8080" gives "::1" and
// "8080", and "node" without a colon gives port "80".
std::pair<std::string, std::string> Split(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, "80"};
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

// host is the "Host" header: the node's address, port included.
template <class Stream>
HttpResult Exchange(Stream& stream, const std::string& host, const Request& req) {
  http::request<http::string_body> out{http::string_to_verb(req.Method), req.Path, 11};
  out.set(http::field::host, host);
  // Set after Host, so a Host entry in req.Headers replaces the node's address.
  for (const auto& [name, value] : req.Headers) out.set(name, value);
  if (!req.Body.empty()) out.body() = req.Body;
  // Derives the body length headers, so it has to follow the body.
  out.prepare_payload();
  http::write(stream, out);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on a body's size, which would turn a large reply into an error.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Header and body are read apart: a failure here throws and there is no reply, while a failure
  // in the body read only fills BodyError and keeps the status, the headers and what came of the
  // body.
  http::read_header(stream, buffer, parser);
  HttpResult result;
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) result.BodyError = ec.message();
  auto& in = parser.get();
  result.Reply.StatusCode = static_cast<int>(in.result_int());
  // A header sent more than once keeps its last value.
  for (const auto& field : in) result.Reply.Headers[std::string(field.name_string())] = std::string(field.value());
  result.Reply.Body = std::move(in.body());
  return result;
}

}  // namespace

HttpResult HttpDo(const std::string& address, const HttpTls& tls, const Request& req,
                  std::chrono::system_clock::time_point deadline) {
  try {
    asio::io_context io;
    auto [host, port] = Split(address);
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(host, port);
    const auto left = [&] {
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline -
                                                                             std::chrono::system_clock::now());
    };
    if (!tls.Enable) {
      beast::tcp_stream stream(io);
      stream.expires_after(left());
      stream.connect(endpoints);
      HttpResult result = Exchange(stream, address, req);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return result;
    }
    asio::ssl::context ssl(asio::ssl::context::tls_client);
    if (tls.CaPem.empty()) {
      ssl.set_default_verify_paths();
    } else {
      // Given CaPem, the system's roots are not loaded, so only a chain ending in these
      // certificates verifies.
      ssl.add_certificate_authority(asio::buffer(tls.CaPem));
    }
    ssl.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ssl);
    // Server name and verify callback must be in place before the handshake, which uses both. They
    // take the host without its port, unlike the Host header.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
      throw std::runtime_error("tls: cannot set the server name");
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    beast::get_lowest_layer(stream).expires_after(left());
    beast::get_lowest_layer(stream).connect(endpoints);
    stream.handshake(asio::ssl::stream_base::client);
    HttpResult result = Exchange(stream, address, req);
    beast::error_code ignored;
    // The reply is already read, so an error in the TLS goodbye does not spoil it.
    stream.shutdown(ignored);
    return result;
  } catch (const beast::system_error& e) {
    throw std::runtime_error(req.Method + " " + address + req.Path + ": " + e.code().message());
  }
}

}  // namespace apiclient::conn
