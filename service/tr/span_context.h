// Tracing seam: the identity of the span a call runs in, carried by the call
// context. The tracer builds spans on it; the logger reads it to stamp lines
// with "traceId" and "spanId".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "service/context/context.h"

namespace service::tr {

using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;

// An immutable value; all-zero ids mean "no trace" / "no span".
class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(const TraceID& trace_id, const SpanID& span_id) : trace_id_(trace_id), span_id_(span_id) {}

  const TraceID& TraceId() const { return trace_id_; }
  const SpanID& SpanId() const { return span_id_; }
  // 32 and 16 lower-case hexadecimal digits.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;

  bool HasTraceId() const;
  bool HasSpanId() const;
  // Both ids are set.
  bool IsValid() const { return HasTraceId() && HasSpanId(); }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;

 private:
  TraceID trace_id_{};
  SpanID span_id_{};
};

// A derived context that carries span.
context::Context ContextWithSpan(const context::Context& ctx, const SpanContext& span);
// The span the context carries; an empty SpanContext when it carries none.
SpanContext SpanFromContext(const context::Context& ctx);

}  // namespace service::tr
