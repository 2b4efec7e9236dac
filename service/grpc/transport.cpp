/*
 * Stores the served call's transport in a context under a file-private key, so other code reaches
 * it through these functions.
 */
#include "service/grpc/transport.h"

#include <utility>

namespace service::grpc {

namespace {
const context::Key kServerTransportKey{"grpc.ServerTransport"};
}  // namespace

std::string ServerTransport::First(const std::string& key) const {
  // The match is case-sensitive, so key has to be given in lower case.
  auto it = Header.find(key);
  return it == Header.end() ? "" : it->second;
}

context::Context NewServerContext(const context::Context& ctx, ServerTransport transport) {
  return ctx.WithValue(kServerTransportKey, std::move(transport));
}

const ServerTransport* FromServerContext(const context::Context& ctx) {
  return ctx.Get<ServerTransport>(kServerTransportKey);
}

}  // namespace service::grpc
