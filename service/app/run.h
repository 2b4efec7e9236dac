// The service runner: starts the service, then waits on the main thread for a
// stop signal and runs the clean-up once before the process ends.
#pragma once

#include <functional>
#include <string_view>

#include "service/context/context.h"

namespace service::app {

// Releases what a start function built; never throws.
using CleanFunc = std::function<void()>;
// Builds the running service and returns its clean-up; fails by throwing,
// after releasing whatever it had built.
using InitFunc = std::function<CleanFunc()>;

// Blocks hang-up, interrupt, terminate and quit in the calling thread (and so
// in every thread started after it), gets the start function from `init` and
// calls it. Its exception leaves Run unchanged and nothing is cleaned up.
// Otherwise Run waits for the signals ("接收到信号[%s]" per signal; hang-up
// keeps waiting), runs the clean-up, logs "服务退出", waits one second and ends
// the process with status 0. Call it from the main thread before any other
// thread exists, so that a signal arriving during start-up waits for the loop.
[[noreturn]] void Run(const context::Context& ctx, const std::function<InitFunc()>& init);

// The name a signal is logged with: "hangup", "interrupt", "terminated",
// "quit"; "signal N" for any other.
std::string SignalName(int signal);

}  // namespace service::app
