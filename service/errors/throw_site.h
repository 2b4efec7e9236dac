// Where an exception was thrown: while a ThrowSiteScope is alive on a thread,
// every exception thrown on that thread by this program's code records the
// call stack of its throw site (the runtime's __cxa_throw is wrapped for it),
// so that a handler that catches it can tell where it came from after the
// stack has unwound. Outside a scope a throw costs nothing more.
//
// Threads: the records are per thread; a scope covers only its own thread.
#pragma once

#include <exception>
#include <vector>

#include "service/errors/stack.h"

namespace service::errors {

class ThrowSiteScope {
 public:
  ThrowSiteScope();
  ~ThrowSiteScope();
  ThrowSiteScope(const ThrowSiteScope&) = delete;
  ThrowSiteScope& operator=(const ThrowSiteScope&) = delete;
};

// The frames of the throw site of e, innermost (the throwing function) first,
// when e was thrown in a scope on this thread among the last few throws; else
// empty.
std::vector<StackFrame> ThrowSiteOf(const std::exception& e);

}  // namespace service::errors
