// The websocket push service object, as the wiring and the router see it.
//
// Threads: built and released on the main task; ReceiveDataWs runs on the
// request's worker (it only reads the request and takes the connection
// over); the sessions then run on their connections' strands (session.h).
#pragma once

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
  // The stop, once no message and no job reaches the object any more: writes
  // what it accepted for the stores within its grace and logs, with counts,
  // what it could not. The base has nothing to write.
  virtual void Stop() {}
};

}  // namespace app::api
