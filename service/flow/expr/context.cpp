/*
 * Carries the expression record through call contexts by storing its address, not a copy, under a
 * private key.
 */
#include "service/flow/expr/context.h"

#include <stdexcept>

namespace service::flow::expr {

namespace {
const context::Key contextKey{"flow.expr.context"};
}

void StoreContext(const context::Context& c, Context& ctx) {
  // Assigns the base part alone; DataClient, RedisClient and Variables keep their values.
  static_cast<context::Context&>(ctx) = c.WithValue(contextKey, &ctx);
}

Context& GetContext(const context::Context& c) {
  if (Context* const* stored = c.Get<Context*>(contextKey); stored != nullptr && *stored != nullptr) return **stored;
  throw std::logic_error("expression context missing");
}

}  // namespace service::flow::expr
