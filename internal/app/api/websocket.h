// The websocket push service object.
// Interface of a part not built yet: the service, its receivers and its route
// handler come with the websocket service; start-up needs only this.
#pragma once

#include <string>

namespace app::api {

class Websocket {
 public:
  virtual ~Websocket() = default;
  // Adds the record-refresh job to the scheduler under the schedule
  // expression (first field: seconds); an expression the scheduler refuses
  // is ignored. Returns the object itself.
  virtual Websocket& CheckFreshTimeoutTask(const std::string& expression) = 0;
};

}  // namespace app::api
