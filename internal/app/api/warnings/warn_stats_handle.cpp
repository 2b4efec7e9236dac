// The warning statistics and warning flags: the second half of the
// "warning" handler and the "warnConfirmHandleDetail" handler.
//
// One project's statistics change one message at a time: within the process
// under the project's mutex, across instances under the project's Redis lock,
// renewed while held (which also makes the counter variables'
// read-then-update safe: the platform offers no increment). Each document
// change is a compare-and-set besides (warn_store.h), so a writer outside
// the service loses nothing either. A message is made in steps; one that
// Redis keeps from being made whole is held and goes on later from the step
// it stopped at.
#include <string>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/warnings/warn_stats_locks.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/json.h"

namespace app::api {

namespace json = service::json;

namespace {

// The text as the encoder writes it, each byte of invalid UTF-8 replaced, so
// that the statistics key a warning by the ids its frame showed. Only a text
// with such a byte comes back changed (the writer's "\ufffd" says so).
template <class T>
T AsWritten(const T& v, const std::string& written) {
  if (written.find("\\ufffd") == std::string::npos) return v;
  return json::Value::parse(written).get<T>();
}
std::string AsWritten(const std::string& id) { return AsWritten(id, json::Marshal(id)); }

}  // namespace

void WebsocketService::WarnStatistics(const json::Value& received, const std::string& project,
                                      const std::string& receivedRecord) {
  if (!options_.WarnStats || !received.is_object()) return;
  const std::string written = json::Marshal(received);
  const json::Value warning = AsWritten(received, written);
  const std::string topicRecord = AsWritten(receivedRecord);
  const bool recovery = warning.contains("recoveryTime");
  if (!recovery) {
    const std::string* status = TextAt(warning, "status");
    const std::string* processed = TextAt(warning, "processed");
    if ((status != nullptr && *status == "已确认") || (processed != nullptr && *processed == "已处理")) return;
  }
  const std::string* table = IdOf(warning, "table");
  const std::string* record = IdOf(warning, "tableData");
  if (table == nullptr || record == nullptr) return;

  StatsChange change;
  change.bytes = written.size() + kChangeOverhead;
  change.raises = !recovery;
  change.apply = [warning, table = *table, record = *record, topicRecord, recovery](Stats& stats) {
    return recovery ? stats.Recovery(warning, table, record, topicRecord)
                    : stats.New(warning, table, record, topicRecord);
  };
  SubmitWarnStats(*warn_locks_, *this, project, std::move(change));
}

void WebsocketService::recWarnConfirmHandleHandle(int l, const std::vector<std::string>& topicNameList,
                                                  const std::string& payload) {
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return;
  if (!options_.WarnStats) return;
  const std::size_t n = topicNameList.size();
  const std::string level = topicNameList[n - 1];
  const std::string record = AsWritten(topicNameList[n - 2]);
  const std::string table = AsWritten(topicNameList[n - 3]);
  const std::string project = topicNameList[n - 4];
  std::string member;
  std::string variable;
  if (payload == "已处理") {
    member = "processed";
    variable = "processedCount";
  } else if (payload == "已确认") {
    member = "confirm";
    variable = "confirmCount";
  } else {
    return;
  }
  // Redis and the platform: off the handler task, in the project's order.
  const bool taken = calls_->Run(project, "warnstats", payload.size(), [=, this] {
    StatsChange change;
    change.bytes = payload.size() + kChangeOverhead;
    change.apply = [=](Stats& stats) { return stats.Confirmation(table, record, level, member, variable, false); };
    change.settle = [=](Stats& stats) { return stats.Confirmation(table, record, level, member, variable, true); };
    SubmitWarnStats(*warn_locks_, *this, project, std::move(change));
  });
  if (!taken) RefusedWarnStats(*warn_locks_);
}

}  // namespace app::api
