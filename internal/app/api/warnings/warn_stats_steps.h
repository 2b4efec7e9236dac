// The steps of one change of a project's warning statistics: the counter
// variables on the platform, the statistics documents in Redis and the
// records' warning flag. A change is made in steps; a step that Redis did
// not answer, or that finds the project's lock lost, holds the change,
// which goes on later from that step (warn_stats_locks.h).
//
// Threads: a change is made by one thread at a time (a call lane's), under
// the project's locks; its steps block on Redis and the platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/app/api/delivery/request_id.h"
#include "internal/app/api/warnings/warn_store.h"
#include "service/json/value.h"

namespace service::mq {
class MQ;
}
namespace service::redisdb {
class Client;
}

namespace app::api {

class ProjectLock;
class WarnPlatform;

// The text at `key` of an object; none when it is no text.
const std::string* TextAt(const service::json::Value& object, const char* key);
// The "id" text of the object at `key` of a warning.
const std::string* IdOf(const service::json::Value& warning, const char* key);

// What one step of a change did.
enum class Step {
  kNext,  // done: on to the next one
  kEnd,   // the change ends here, made, or ended by a failure (logged)
  kHold,  // Redis did not answer, or the lock was lost: made again from here
  kWait,  // a confirmation found nothing of its warning to lower
};

// Where a change stands between its attempts: the step to make next, and
// the document step's write (what it carried for the steps after it).
struct StatsProgress {
  std::string id = NewRequestID();  // the change's, in its writes' marks
  std::size_t step = 0;
  DocumentWrite write;
};

// The steps of one message of one project, made from where its progress
// stands: a step that Redis did not answer is made again from itself,
// never one before it, so nothing is counted twice.
struct Stats {
  WarnPlatform& platform;
  service::redisdb::Client& redis;
  service::mq::MQ& mq;
  const std::string& project;
  const ProjectLock& lock;
  StatsProgress& progress;

  Step New(const service::json::Value& warning, const std::string& table, const std::string& record,
           const std::string& topicRecord);
  Step Recovery(const service::json::Value& warning, const std::string& table, const std::string& record,
                const std::string& topicRecord);
  // The record's counter first, then the counter variable, so that a
  // confirmation that overtook its warning does not lower the variable
  // before the warning raises the counter: one that finds nothing to lower
  // waits for its warning. Once `settle` (its wait is over: the warning
  // recovered first, or never came), and for a level part no level holds,
  // the variable alone is lowered, as for every confirmation.
  Step Confirmation(const std::string& table, const std::string& record, const std::string& level,
                    const std::string& member, const std::string& variable, bool settle);

 private:
  Step Steps(const std::vector<std::function<Step()>>& steps);
  const service::json::Value& Carried() const;
  // A document step that does not apply: the steps after it find nothing.
  Step Skip();
  Step Update(const std::string& id, const service::json::Value& value);
  // The counter variable changed by delta (CounterValue).
  Step Count(const std::string& id, int delta);
  // change(doc, carried): whether to write, and what the steps after it need.
  template <class Doc, class F>
  Step Document(const std::string& key, const DocumentTexts& texts, F&& change);
  // Carries whether it wrote and, if so, the table's counters as written.
  template <class F>
  Step Levels(const std::string& table, F&& change);
  Step LevelCounters(const std::string& table);
  // Carries the RuleChange.
  template <class F>
  Step Rules(const DocumentTexts& texts, F&& change);
  void Flag(const std::string& table, const std::string& record, const std::string& topicRecord, bool on);
};

// One change of a project's statistics, made under the project's lock.
struct StatsChange {
  std::function<Step(Stats&)> apply;
  std::size_t bytes = 0;
  StatsProgress progress;
  bool raises = false;  // a new warning: what a waiting confirmation may wait for
  // A confirmation waiting for its warning: until when.
  std::chrono::steady_clock::time_point waits_until{};
  std::function<Step(Stats&)> settle;  // made instead once its wait is over
};

inline constexpr std::size_t kChangeOverhead = 256;

}  // namespace app::api
