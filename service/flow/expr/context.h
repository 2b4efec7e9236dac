// The expression context: what one conversion run of template texts hands to
// the expression kinds (the data-access interface, the Redis client, the
// variables document). It is a call context in its own right: StoreContext
// makes its base the caller's context extended by a key private to this
// module that holds the record itself, so GetContext on it, or on any context
// derived from it, gives back the same record.
//
// Threads: one record belongs to the one task that runs the conversion; the
// conversion sets Variables before the expressions that read it run.
#pragma once

#include <string>

#include "service/context/context.h"

namespace service::interfaces {
class DataAquisitionClient;
}
namespace service::redisdb {
class Client;
}

namespace service::flow::expr {

struct Context : context::Context {
  // Borrowed from the wiring, which outlives every conversion.
  interfaces::DataAquisitionClient* DataClient = nullptr;
  redisdb::Client* RedisClient = nullptr;
  // The variables document as JSON text.
  std::string Variables;

  Context() = default;
  // A copy would still point at the original through its base.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// Makes ctx's base c extended by the module's key holding &ctx. ctx must
// outlive every context derived from it.
void StoreContext(const context::Context& c, Context& ctx);

// The record stored in c; throws std::logic_error "expression context
// missing" when c does not carry one (a caller's error).
Context& GetContext(const context::Context& c);

}  // namespace service::flow::expr
