/*
 * Formats span identities as hexadecimal, tells set ids from all-zero ones, and stores a span in a
 * context or reads it back.
 */
#include "service/tr/span_context.h"

#include <algorithm>

namespace service::tr {
namespace {

const context::Key span_key{"tr.span"};

template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    // The high half of the byte comes first, so 0x0a gives "0a" and the width stays at 2 * N
    // digits.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

// One non-zero byte is enough for an id to count as set.
template <std::size_t N>
bool NonZero(const std::array<std::uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::string SpanContext::TraceIdHex() const { return Hex(trace_id_); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id_); }
bool SpanContext::HasTraceId() const { return NonZero(trace_id_); }
bool SpanContext::HasSpanId() const { return NonZero(span_id_); }

context::Context ContextWithSpan(const context::Context& ctx, const SpanContext& span) {
  return ctx.WithValue(span_key, span);
}

// Returns a copy, so the result does not depend on the context's lifetime.
SpanContext SpanFromContext(const context::Context& ctx) {
  const SpanContext* span = ctx.Get<SpanContext>(span_key);
  return span ? *span : SpanContext{};
}

}  // namespace service::tr
