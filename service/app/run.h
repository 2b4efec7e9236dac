// The service runner: starts the service, then waits on the main thread for a
// stop signal and runs the clean-up once before the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "service/context/context.h"

namespace service::app {

// Releases what a start function built; never throws.
using CleanFunc = std::function<void()>;

// What the runner needs of the running service for its stop.
struct Stopper {
  // The clean-up; `since`: when the stop signal came (a grace counts from
  // it). False when something accepted could not be written. Never throws.
  std::function<bool(std::chrono::steady_clock::time_point since)> Stop;
  // Logs what is still held unwritten, for a stop cut short; called on
  // another thread while Stop runs.
  std::function<void()> Abandon;
  // How long Stop may take from the signal; past it the process ends as at
  // a second signal. Zero: no bound.
  std::chrono::milliseconds Limit{0};
};

// Builds the running service and returns its stop; fails by throwing,
// after releasing whatever it had built.
using InitFunc = std::function<Stopper()>;

// Blocks hang-up, interrupt, terminate and quit in the calling thread (and so
// in every thread started after it), gets the start function from `init` and
// calls it. Its exception leaves Run unchanged and nothing is cleaned up.
// Otherwise Run waits for the signals ("接收到信号[%s]" per signal; hang-up
// keeps waiting), runs the stop, logs "服务退出", waits one second and ends
// the process: status 0 when the stop wrote everything, else 1. A second
// interrupt, terminate or quit during the stop, or the stop's Limit passing,
// logs what is abandoned and ends the process at once with status 1. Call
// it from the main thread before any other thread exists, so that a signal
// arriving during start-up waits for the loop.
[[noreturn]] void Run(const context::Context& ctx, const std::function<InitFunc()>& init);

// The name a signal is logged with: "hangup", "interrupt", "terminated",
// "quit"; "signal N" for any other.
std::string SignalName(int signal);

}  // namespace service::app
