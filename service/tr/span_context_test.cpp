/*
 * Checks the text form of ids, the meaning of all-zero ids, and how a span follows nested
 * contexts.
 */
#include "service/tr/span_context.h"

#include <gtest/gtest.h>

namespace service::tr {
namespace {

TEST(SpanContextTest, HexIdsAreLowerCaseAndFullWidth) {
  TraceID trace{};
  // The first and last bytes are set: 0x0a would show a lost leading zero, 0xFF upper-case digits
  // or a cut end.
  trace[0] = 0x0a;
  trace[15] = 0xFF;
  SpanID span{};
  span[7] = 0x01;
  SpanContext sc(trace, span);
  EXPECT_EQ(sc.TraceIdHex(), "0a0000000000000000000000000000ff");
  EXPECT_EQ(sc.SpanIdHex(), "0000000000000001");
  EXPECT_TRUE(sc.HasTraceId());
  EXPECT_TRUE(sc.HasSpanId());
  EXPECT_TRUE(sc.IsValid());
}

TEST(SpanContextTest, ZeroIdsAreAbsent) {
  SpanContext empty;
  EXPECT_FALSE(empty.HasTraceId());
  EXPECT_FALSE(empty.HasSpanId());
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.TraceIdHex(), std::string(32, '0'));

  // A trace id alone, with one byte set, is present but does not make the span context valid.
  TraceID trace{};
  trace[3] = 1;
  SpanContext trace_only(trace, SpanID{});
  EXPECT_TRUE(trace_only.HasTraceId());
  EXPECT_FALSE(trace_only.HasSpanId());
  EXPECT_FALSE(trace_only.IsValid());
}

TEST(SpanContextTest, TravelsInTheContext) {
  const context::Context& root = context::Background();
  EXPECT_EQ(SpanFromContext(root), SpanContext{});

  TraceID trace{};
  trace[1] = 0x42;
  SpanID span{};
  span[2] = 0x24;
  context::Context outer = ContextWithSpan(root, SpanContext(trace, span));
  EXPECT_EQ(SpanFromContext(outer), SpanContext(trace, span));

  // SpanContext holds its own copy of the id, so this change reaches only the inner context.
  span[2] = 0x25;
  context::Context inner = ContextWithSpan(outer, SpanContext(trace, span));
  EXPECT_EQ(SpanFromContext(inner).SpanIdHex(), "0000250000000000");
  // The inner span hides the outer one only in the derived context; the contexts it came from keep
  // theirs.
  EXPECT_EQ(SpanFromContext(outer).SpanIdHex(), "0000240000000000");
  EXPECT_EQ(SpanFromContext(root), SpanContext{});
}

}  // namespace
}  // namespace service::tr
