// The changes of the warning statistics, per project: made one at a time
// under the project's locks, held in order while Redis keeps them from being
// made whole and retried once a second (the class WarnStatsLocks, whose
// life websocket_service.h's functions manage).
//
// Threads: SubmitWarnStats from any thread that may block (a handler task or
// a call lane's thread); it makes the change on that thread, waiting for the
// project's lock. A thread of its own hands the retries to the project's
// call lane.
#pragma once

#include <string>

#include "internal/app/api/warnings/warn_stats_steps.h"

namespace app::api {

class WarnStatsLocks;
class WebsocketService;

// Makes the change now unless changes of the project are held: then, or
// when Redis keeps it from being made whole, it is held behind them.
void SubmitWarnStats(WarnStatsLocks& locks, WebsocketService& ws, const std::string& project, StatsChange change);

}  // namespace app::api
