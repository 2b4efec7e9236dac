/*
 * Copies the trace id from the span in the request's context to a response header, before the
 * later handlers run; a skipped request gets no header here.
 */
#include "service/web/middleware/trace.h"

#include <utility>

#include "service/tr/span_context.h"

namespace service::web::middleware {

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](RequestContext& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    const tr::SpanContext span = tr::SpanFromContext(c.RequestCtx());
    c.Header("X-Trace-Id", span.HasTraceId() ? span.TraceIdHex() : std::string());
    c.Next();
  };
}

}  // namespace service::web::middleware
