// The websocket push service object, as the wiring and the router see it.
//
// Threads: built and released on the main task; ReceiveDataWs runs on the
// request's worker (it only reads the request and takes the connection
// over); the sessions then run on their connections' strands (session.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace service::web::engine {
class RequestContext;
}

namespace app::api {

class Websocket {
 public:
  virtual ~Websocket() = default;
  // Adds the record-refresh job to the scheduler under the schedule
  // expression (first field: seconds); an expression the scheduler refuses
  // is ignored. Returns the object itself.
  virtual Websocket& CheckFreshTimeoutTask(const std::string& expression) = 0;
  // The handler of GET "/core/ws/:type": upgrades the request and serves the
  // subscription until the connection ends. The base (for stand-ins)
  // accepts the websocket and closes it at once.
  virtual void ReceiveDataWs(service::web::engine::RequestContext& c);
  // The stop has begun: a job run in progress is cut short (its calls end
  // with their statement), before the scheduler waits for it. Never blocks.
  virtual void BeginStop() {}
  // The stop, once no message reaches the object any more: writes what it
  // accepted for the stores within its grace, counted from `since` (the
  // stop signal), and logs, with counts, what it could not, with
  // `unhandled`, the messages the queue adapter read and never handed on
  // (service/mq/unhandled.h). False when something was not written. The
  // base has nothing to write.
  virtual bool Stop(std::chrono::steady_clock::time_point since, std::uint64_t unhandled) {
    (void)since;
    return unhandled == 0;
  }
  // The longest a stop may take from its signal: the grace, then one call's
  // deadline for the writes still running at its end. Zero: no bound.
  virtual std::chrono::milliseconds StopLimit() const { return {}; }
  // Logs, with counts, what is not written yet, for a stop cut short, with
  // the queue adapter's `unhandled` as for Stop; may run on another thread
  // during Stop.
  virtual void LogAbandoned(std::uint64_t unhandled) { (void)unhandled; }
};

}  // namespace app::api
