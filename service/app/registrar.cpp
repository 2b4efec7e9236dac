/*
 * Turns one service instance into the set of registry records for the configured hosts.
 * Registration stores the main instance first, then reads its endpoint URLs for an HTTP and a gRPC
 * port, which serve as fallbacks for configured entries without a valid port of their own. Each
 * entry with a host then becomes an instance with a new id, so a second registration creates
 * further extra records and does not renew the first ones.
 */
#include "service/app/registrar.h"

#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "service/etcd/client.h"

namespace service::app {

namespace {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string port;    // digits, or empty
};

[[noreturn]] void ParseError(std::string_view url, const std::string& why) {
  throw std::runtime_error("parse \"" + std::string(url) + "\": " + why);
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme and port of a URL, as a URL reader sees them; throws on the
// faults such a reader rejects (control characters, a missing scheme, a
// bad bracket or port in the host).
ParsedURL ParseURL(std::string_view url) {
  // Checked over the whole text before anything is split. The cast matters where char is signed: a
  // UTF-8 byte such as 0xE4 would be negative there and be refused as a control character.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ParseError(url, "net/url: invalid control character in URL");
  }
  ParsedURL out;
  std::string_view rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      if (i == 0) ParseError(url, "missing protocol scheme");
      out.scheme = std::string(url.substr(0, i));
      rest = url.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;  // no scheme: a path
  }
  for (char& c : out.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Without "//" there is no host to take a port from, so "localhost:8080" yields the scheme
  // "localhost" and an empty port.
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information may hold a colon of its own, so it is cut off before the port is looked for.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_part;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) ParseError(url, "missing ']' in host");
    // The colons inside the brackets belong to the address: "[::1]:81" leaves ":81", and "[::1]"
    // leaves nothing.
    port_part = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_part = authority.substr(colon);
  }
  if (!port_part.empty()) {
    // The part still carries its colon, so "[::1]x" fails here, while a lone ":" passes and gives
    // an empty port.
    bool valid = port_part[0] == ':';
    for (std::size_t i = 1; valid && i < port_part.size(); ++i) valid = port_part[i] >= '0' && port_part[i] <= '9';
    if (!valid) ParseError(url, "invalid port \"" + std::string(port_part) + "\" after host");
    out.port = std::string(port_part.substr(1));
  }
  return out;
}

std::int64_t PortNumber(const std::string& digits) {
  std::int64_t port = 0;
  for (char c : digits) {
    port = port * 10 + (c - '0');
    // Stops long before the multiplication could overflow, however many digits come. An empty text
    // also ends as 0, which callers take as no port.
    if (port > 1'000'000) return 0;  // no port of any use
  }
  return port;
}

// "scheme://host:port", or nothing without a usable port.
std::string EndpointURL(const char* scheme, const std::string& host, std::int64_t own, std::int64_t main) {
  // An entry with port 70000 and a main port of 8080 gets 8080.
  const std::int64_t port = own >= 1 && own <= 65535 ? own : main;
  if (port <= 0) return {};
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(scheme) + "://" + h + ":" + std::to_string(port);
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("uuid: no random bytes");
  // The high four bits are replaced and the low four stay random: 0xff becomes 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Fixes the top two bits at 10, so this byte's first hex digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::vector<ServiceInstance> ExtraInstances(const ServiceInstance& main, const std::vector<Endpoint>& endpoints,
                                            const std::function<std::string()>& new_id) {
  std::int64_t http_port = 0;
  std::int64_t grpc_port = 0;
  // Runs even when no endpoint is configured, so a malformed main URL throws in that case too.
  for (const std::string& url : main.Endpoints) {
    const ParsedURL parsed = ParseURL(url);
    if (parsed.scheme == "http" || parsed.scheme == "https") http_port = PortNumber(parsed.port);
    if (parsed.scheme == "grpc") grpc_port = PortNumber(parsed.port);
  }
  std::vector<ServiceInstance> out;
  for (const Endpoint& endpoint : endpoints) {
    if (endpoint.Host.empty()) continue;
    ServiceInstance instance;
    instance.ID = new_id();
    instance.Name = main.Name;
    instance.Version = main.Version;
    instance.Metadata = endpoint.Metadata;
    // Taken by value because the elements of an initializer list are const; the move below empties
    // this copy. An instance left without URLs is still returned.
    for (std::string url : {EndpointURL("http", endpoint.Host, endpoint.HttpPort, http_port),
                            EndpointURL("grpc", endpoint.Host, endpoint.GrpcPort, grpc_port)}) {
      if (!url.empty()) instance.Endpoints.push_back(std::move(url));
    }
    out.push_back(std::move(instance));
  }
  return out;
}

Registrar::Registrar(etcd::Client& client, std::vector<Endpoint> endpoints)
    : Registrar(std::make_unique<etcd::Registry>(client), std::move(endpoints)) {}

Registrar::Registrar(std::unique_ptr<etcd::Registry> registry, std::vector<Endpoint> endpoints)
    : registry_(std::move(registry)), endpoints_(std::move(endpoints)) {}

Registrar::~Registrar() = default;

void Registrar::Register(const context::Context& ctx, const ServiceInstance& instance) {
  registry_->Register(ctx, instance);
  // The whole list is built before the loop starts, so a URL that does not parse leaves no extra
  // instance registered.
  for (const ServiceInstance& extra : ExtraInstances(instance, endpoints_)) registry_->Register(ctx, extra);
}

void Registrar::Deregister(const context::Context& ctx, const ServiceInstance& instance) {
  registry_->Deregister(ctx, instance);
}

}  // namespace service::app
