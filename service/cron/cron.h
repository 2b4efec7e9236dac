// The process's one job scheduler, started when built.
// Interface of a part not built yet: adding jobs comes with the scheduler;
// the wiring only owns it and hands it on.
#pragma once

namespace service::cron {

// Stops in its destructor, waiting for running jobs.
class Cron {
 public:
  virtual ~Cron() = default;
};

}  // namespace service::cron
