/*
 * Puts the extra headers of a REST call into its context under a single key and finds them again
 * by that key and type.
 */
#include "apiclient/apitransport/apitransport.h"

namespace apiclient::apitransport {

namespace {
const service::context::Key kTransport{"apitransport.transport"};
}  // namespace

service::context::Context NewClientContext(const service::context::Context& ctx, Transport tt) {
  return ctx.WithValue(kTransport, std::move(tt));
}

const Transport* FromClientContext(const service::context::Context& ctx) { return ctx.Get<Transport>(kTransport); }

}  // namespace apiclient::apitransport
