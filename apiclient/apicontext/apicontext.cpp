#include "apiclient/apicontext/apicontext.h"

#include <grpcpp/client_context.h>

#include <cctype>

#include "service/context/app_info.h"
#include "service/tr/baggage.h"
#include "service/tr/span_context.h"

namespace apiclient::apicontext {

namespace {
const service::context::Key kOutgoing{"apicontext.outgoing"};
}  // namespace

service::context::Context GetGrpcContext(const service::context::Context& ctx, const Metadata& data) {
  Metadata lower;
  for (const auto& [key, value] : data) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower[k] = value;
  }
  return ctx.WithValue(kOutgoing, std::move(lower));
}

const Metadata* OutgoingMetadata(const service::context::Context& ctx) { return ctx.Get<Metadata>(kOutgoing); }

void FillClientContext(const service::context::Context& ctx, ::grpc::ClientContext& client) {
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    for (const auto& [key, value] : *md) client.AddMetadata(key, value);
  }
  const service::tr::SpanContext span = service::tr::SpanFromContext(ctx);
  if (span.IsValid()) client.AddMetadata("traceparent", "00-" + span.TraceIdHex() + "-" + span.SpanIdHex() + "-01");
  if (std::string baggage = service::tr::BaggageHeader(service::tr::BaggageFromContext(ctx)); !baggage.empty()) {
    client.AddMetadata("baggage", baggage);
  }
  if (const auto* app = service::context::AppFromContext(ctx)) client.AddMetadata("x-md-service-name", app->Name);
  if (auto deadline = ctx.Deadline()) client.set_deadline(*deadline);
}

}  // namespace apiclient::apicontext
