#include "service/web/middleware/recovery.h"

#include <exception>
#include <string>

#include "service/errors/errors.h"
#include "service/errors/response_error.h"
#include "service/errors/stack.h"
#include "service/logger/logger.h"
#include "service/web/ginx/ginx.h"

namespace service::web::middleware {

namespace {

// The stack recorded in the failure's cause chain; else the stack of the
// recovery point, which still shows the route the request took.
std::string StackOf(const std::exception& e) {
  if (const auto* recorded = errors::As<errors::StackError>(e)) return recorded->StackText();
  const errors::Error here = errors::WithStack(errors::New(e.what()));
  const auto* stack = errors::As<errors::StackError>(*here);
  if (stack == nullptr) return {};
  // Frames are "\n<function>" with an optional "\n\t<file>:<line>"; the
  // recovery's own leading frames are noise.
  const std::string text = stack->StackText();
  std::size_t start = 0;
  for (;;) {
    std::size_t next = text.find('\n', start + 1);
    while (next != std::string::npos && next + 1 < text.size() && text[next + 1] == '\t') {
      next = text.find('\n', next + 1);
    }
    const std::string_view frame = std::string_view(text).substr(start, next - start);
    if (frame.find("service/web/middleware/recovery.cpp") == std::string_view::npos || next == std::string::npos) {
      return text.substr(start);
    }
    start = next;
  }
}

void Recover(RequestContext& c, const std::exception& e) {
  logger::WithContext(c.RequestCtx()).WithField("stack", StackOf(e)).Errorf("[panic]: %v", std::string(e.what()));
  // The reply so far is dropped: the handler may have written half of one.
  c.ResponseBody().clear();
  for (const auto& h : std::vector<engine::HeaderField>(c.ResponseHeaders())) {
    if (engine::EqualFold(h.Name, "Content-Encoding") || engine::EqualFold(h.Name, "Vary")) c.DelHeader(h.Name);
  }
  ginx::ResError(c, errors::ErrInternalServer);
}

}  // namespace

HandlerFunc RecoveryMiddleware() {
  return [](RequestContext& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Recover(c, e);
    } catch (...) {
      Recover(c, std::runtime_error("unknown exception"));
    }
  };
}

}  // namespace service::web::middleware
