/*
 * Opens a client span when a unary call's initial metadata is about to go out and ends it when the
 * status arrives. The factory makes one interceptor per call, which holds the span between these
 * two hook points. Streaming calls pass through untouched and keep the caller's traceparent.
 */
#include "apiclient/conn/trace.h"

#include <grpcpp/support/client_interceptor.h>

#include <optional>
#include <string>

#include "service/tr/span_context.h"
#include "service/tr/tracer.h"

namespace apiclient::conn {

namespace ge = ::grpc::experimental;
namespace tr = service::tr;

namespace {

// Accepts exactly 2*N lower-case digits; "4b" becomes 4 * 16 + 11 = 75. On failure out may be
// partly filled.
template <std::size_t N>
bool FromHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// "00-<trace id>-<span id>-<flags>".
std::optional<tr::SpanContext> Parse(std::string_view v) {
  // The length is 2 + 32 + 16 + 2 digits and three dashes, 55 in all, which puts the later dashes
  // at 35 and 52. The flags are not looked at.
  if (v.size() != 55 || v.substr(0, 3) != "00-" || v[35] != '-' || v[52] != '-') return std::nullopt;
  tr::TraceID trace{};
  tr::SpanID span{};
  if (!FromHex(v.substr(3, 32), trace) || !FromHex(v.substr(36, 16), span)) return std::nullopt;
  tr::SpanContext out(trace, span);
  if (!out.IsValid()) return std::nullopt;
  return out;
}

class Tracing final : public ge::Interceptor {
 public:
  explicit Tracing(ge::ClientRpcInfo* info) : info_(info) {}

  void Intercept(ge::InterceptorBatchMethods* methods) override {
    if (info_->type() == ge::ClientRpcInfo::Type::UNARY) {
      if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
        Begin(*methods->GetSendInitialMetadata());
      }
      if (methods->QueryInterceptionHookPoint(ge::InterceptionHookPoints::POST_RECV_STATUS)) {
        const ::grpc::Status* status = methods->GetRecvStatus();
        // The error goes on the span before End closes it.
        if (status != nullptr && !status->ok()) span_.SetError(status->error_message());
        span_.End();
      }
    }
    // Runs for streams too: a call whose interceptor neither proceeds nor hijacks would hang.
    methods->Proceed();
  }

 private:
  void Begin(std::multimap<std::string, std::string>& md) {
    service::context::Context ctx;
    if (auto it = md.find("traceparent"); it != md.end()) {
      // A malformed traceparent is ignored and the span starts without a parent.
      if (auto parent = Parse(it->second)) ctx = tr::ContextWithSpan(ctx, *parent);
    }
    auto started = tr::Start(ctx, info_->method());
    span_ = std::move(started.second);
    const tr::SpanContext& own = span_.Context();
    // Without a valid span of its own, the call keeps the caller's traceparent.
    if (!own.IsValid()) return;
    span_.SetAttribute("rpc.system", "grpc");
    // The metadata is a multimap, so emplace alone would send the old value beside the new one.
    md.erase("traceparent");
    md.emplace("traceparent", "00-" + own.TraceIdHex() + "-" + own.SpanIdHex() + "-01");
  }

  ge::ClientRpcInfo* info_;
  tr::Span span_;
};

class Factory final : public ge::ClientInterceptorFactoryInterface {
 public:
  // gRPC takes ownership of the returned interceptor.
  ge::Interceptor* CreateClientInterceptor(ge::ClientRpcInfo* info) override { return new Tracing(info); }
};

}  // namespace

std::unique_ptr<ge::ClientInterceptorFactoryInterface> TracingInterceptor() { return std::make_unique<Factory>(); }

}  // namespace apiclient::conn
