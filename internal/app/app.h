// Start-up of the service: loads the configuration, initialises logging,
// wires the clients and sets up the servers. Runs on the main task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/injector.h"
#include "service/app/run.h"
#include "service/context/context.h"

namespace service::flow::vorlet {
struct Config;
}  // namespace service::flow::vorlet

namespace app {

struct options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;  // never set or read
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// The flow modules' process-wide start: the start timestamp's random state,
// the script runtime's settings and its libraries, the template expression
// kinds. Runs once per process (later calls do nothing); Init calls it before
// the wiring. Throws when the random source or a library cannot be read, or
// a setting is out of range.
void StartFlowModules(const service::flow::vorlet::Config& script);

// The C library's allocator for a long-running push service: blocks of
// 1 MiB or more mapped apart and given back when freed. Once per process;
// Init calls it first.
void BoundAllocator();

// The stop of a started wiring: `servers`, then `stop(since)` (true: all
// that was accepted is written), then the release of `wiring` (its last
// owner). A cut-short stop (Abandon) has `counts` log what is held unless
// the stop has counted it already. No lock is held across a release step,
// so neither the limit nor a second signal waits for one.
service::app::Stopper Stopping(service::app::CleanFunc servers, std::shared_ptr<void> wiring,
                               std::function<bool(std::chrono::steady_clock::time_point)> stop,
                               std::function<void()> counts, std::chrono::milliseconds limit);

// Starts the service with the default parts; returns its stop (the
// servers' first, then the wiring's, bounded by the websocket service's
// grace plus one call deadline from the signal). A failure has released
// everything.
service::app::Stopper Init(const service::context::Context& ctx, const std::vector<Option>& opts);
// The same with the wiring's parts built by `factories`.
service::app::Stopper Init(const service::context::Context& ctx, const std::vector<Option>& opts,
                           const Factories& factories);

}  // namespace app
