// The pure parts of the kinds served through a registry: query checks, topic messages turned
// into events, and the filters of delivered values. Light: no Asio here, so
// the unit tests and the branches share them.
//
// Threads: plain functions over values; safe from any thread. The ones that
// take log texts write their warnings themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/app/model/entity/compute.h"
#include "internal/app/model/entity/driver_log.h"
#include "internal/app/model/entity/message.h"
#include "internal/app/model/entity/warning.h"
#include "internal/app/model/entity/websocket.h"
#include "service/json/value.h"

namespace app::api {

// `v` printed with exactly two decimals (correctly rounded, ties to even)
// and read back.
double FormatFloatTwoDigit(double v);

// Why a query is refused: the error frame's name and text, and the warning
// logged (the frame's text unless the kind says otherwise).
struct QueryRefusal {
  std::string Name;
  std::string Message;
  std::string Warning;
};

// ---- topic messages into events (the warnings are logged here; none: drop)

// Whether the topic has `want` parts; warns when not.
bool TopicPartsMatch(std::size_t want, const std::vector<std::string>& parts);

// Parts "systemvariable", project, any: the payload as an object (or null).
std::optional<service::json::Value> SystemVariableEvent(const std::vector<std::string>& topicNameList,
                                                        const std::string& payload);
// Parts "computerecord", project, table, record.
std::optional<app::model::entity::ComputeRecordMessageWebsocket> ComputeRecordEvent(
    const std::vector<std::string>& topicNameList, const std::string& payload);
// Parts "historycomputed", project, request.
std::optional<app::model::entity::HistoryComputedMessageWebsocket> HistoryComputedEvent(
    const std::vector<std::string>& topicNameList, const std::string& payload);
// Parts "message", project, any.
std::optional<app::model::entity::MessageWebsocket> MessageEvent(const std::vector<std::string>& topicNameList,
                                                                 const std::string& payload);
// Parts "report", project, any.
std::optional<app::model::entity::ReportWebsocket> ReportEvent(const std::vector<std::string>& topicNameList,
                                                               const std::string& payload);
// Parts "logs", project, level, table, record.
std::optional<app::model::entity::DriverLog> DriverLogEvent(const std::vector<std::string>& topicNameList,
                                                            const std::string& payload);

// ---- queries

// "computerecord": one object; the filter is its project id.
std::optional<QueryRefusal> DecodeComputeRecordQuery(const std::string& query,
                                                     app::model::entity::ComputeRecordMessageWebsocket& out);
// "historycomputed": a list of objects; the filter holds "project|request"
// of each element.
std::optional<QueryRefusal> DecodeHistoryComputedQuery(const std::string& query, std::set<std::string>& out);
std::string HistoryComputedKey(const app::model::entity::HistoryComputedMessageWebsocket& m);
// "logs": the query decoded and its level list and id checked.
std::optional<QueryRefusal> DecodeLogQuery(const std::string& query, app::model::entity::LogQueryWebsocket& out);
// "warning": one object (the filter is built by warn_filter.h).
std::optional<QueryRefusal> DecodeWarnQuery(const std::string& query, app::model::entity::WarnQueryWebsocket& out);

// The key of a "logs" subscription: table, "|" and the id text ("" for
// every record); "" when the permissions cover nothing. `permitted` tells
// whether the permission walk allowed it (always for an administrator).
std::string LogSubscriptionKey(const app::model::entity::LogQueryWebsocket& query, bool isSuper,
                               const std::vector<app::model::entity::FilterTableAndData>& permissions, bool& permitted);

// What the "logs" filter makes of one line.
enum class LogMatch {
  kNoUid,       // warned: "ID为(%s)收到的消息uid字段不存在或类型错误"
  kOtherKey,    // silently skipped
  kNoLevel,     // warned: "ID为(%s)收到的消息level字段不存在或类型错误"
  kOtherLevel,  // silently skipped
  kSend,
};
LogMatch MatchDriverLog(const app::model::entity::DriverLog& line, const std::string& key,
                        const std::vector<std::string>& levels);

// ---- "tabledata"

// The query: a list of table/record elements.
std::optional<QueryRefusal> DecodeTableDataQuery(const std::string& query,
                                                 std::vector<app::model::entity::TableDataQueryWebsocket>& out);
// The subscription keys: a table id alone (every record) or "table|record".
// A non-administrator gets only what the permissions grant; the tables of
// the elements nothing grants go to `refused`.
std::set<std::string> TableDataKeys(const std::vector<app::model::entity::TableDataQueryWebsocket>& query,
                                    bool isSuper,
                                    const std::vector<app::model::entity::FilterTableAndData>& permissions,
                                    std::vector<std::string>& refused);
// What the "tabledata" filter makes of one record change.
enum class NodeMatch { kNoUid, kNoTable, kOther, kSend };
NodeMatch MatchNode(const service::json::Value& change, const std::set<std::string>& keys);

// ---- "data"

// Parts "data", project, table, record: the payload, with the table and the
// record ids taken from the topic (DataID and Uid both the record id).
std::optional<app::model::entity::DataMessageWebsocket> DataEvent(const std::vector<std::string>& topicNameList,
                                                                  const std::string& payload);

// The subscription map: "table|id text" -> what the subscription follows.
using DataQueryMap = std::unordered_map<std::string, app::model::entity::DataQueryMapWebsocketMap>;

// Adds the data point `value` to the entry of record `dataID` of `tableID`
// (nothing for an empty table id or a null record id). An entry that follows
// every data point keeps doing so.
void MergeDataQueryTagMap(const std::string& tableID, const service::json::Value& dataID, const std::string& value,
                          DataQueryMap& dataMap);

// The query: a list of elements.
std::optional<QueryRefusal> DecodeDataQuery(const std::string& query,
                                            std::vector<app::model::entity::DataQueryWebsocket>& out);
// The subscription map of the query. A non-administrator gets only the
// elements the permissions grant; the others go to `refused` (printed
// elements). A malformed element refuses the whole query.
std::optional<QueryRefusal> DataQueryKeys(const std::vector<app::model::entity::DataQueryWebsocket>& query,
                                          bool isSuper,
                                          const std::vector<app::model::entity::FilterTableAndData>& permissions,
                                          DataQueryMap& out, std::vector<std::string>& refused);

// The entry of the event's record in the subscription map when it selects
// any data point; null otherwise (warned where the text says so: an event
// without record id, or without fields).
const app::model::entity::DataQueryMapWebsocketMap* DataEntryFor(const app::model::entity::DataMessageWebsocket& event,
                                                                 const DataQueryMap& subscribed,
                                                                 const std::string& requestID);
// Whether an entry selects any data point, and the data point `name`.
inline bool Follows(const app::model::entity::DataQueryMapWebsocketMap& entry) {
  return entry.AllTag || (entry.Tags && !entry.Tags->empty());
}
inline bool Selects(const app::model::entity::DataQueryMapWebsocketMap& entry, const std::string& name) {
  return entry.AllTag || (entry.Tags && entry.Tags->count(name) != 0);
}
// The event's field `name` (of value `value`) as the frames show it: the
// handler's shaping, else as it came; null when the frames leave it out (a
// field whose decimal places cannot be applied).
inline const service::json::Value* ShownValue(const app::model::entity::DataMessageWebsocket& e,
                                              const std::string& name, const service::json::Value& value) {
  if (!e.Shown) return &value;
  auto it = e.Shown->find(name);
  if (it == e.Shown->end()) return &value;
  return it->second ? &*it->second : nullptr;
}
// Whether the frame for `entry` carries the event's field `name`: selected,
// and shown.
inline bool TakesField(const app::model::entity::DataQueryMapWebsocketMap& entry,
                       const app::model::entity::DataMessageWebsocket& e, const std::string& name,
                       const service::json::Value& value) {
  return Selects(entry, name) && ShownValue(e, name, value) != nullptr;
}
// The "table|record" keys of the subscription map's entries that select any
// data point: the records a fan-out offers the subscription values of.
using DataQueryRecords = std::unordered_set<std::string>;
DataQueryRecords FollowedRecords(const DataQueryMap& subscribed);

// What a "data" subscription follows, as its query and permissions make it:
// the same for every connection that asks the same under the same
// permissions, so it is built once and shared by them.
struct DataSubscription {
  DataQueryMap Subscribed;
  DataQueryRecords Followed;         // FollowedRecords(Subscribed)
  DataQueryRecords EveryField;       // of those, the records it takes every data point of
  std::vector<std::string> Refused;  // the elements the permissions refused, printed
};

// The subscriptions in use, by their inputs. Get returns the one a live
// connection built from the same query text, administrator flag and
// permissions, else builds it (a refused query is not kept). Entries of
// subscriptions nobody holds any more are dropped as the table grows.
// Safe from any thread.
class DataSubscriptions {
 public:
  std::shared_ptr<const DataSubscription> Get(const std::string& query, bool isSuper,
                                              const std::vector<app::model::entity::FilterTableAndData>& permissions,
                                              std::optional<QueryRefusal>& refusal);
  // The entries kept (live or not yet dropped).
  std::size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const DataSubscription>> built_;  // under mu_
  std::size_t sweep_at_ = 64;                                                      // under mu_
};

// The frame's value for one subscription: the selected fields in the shape
// the handler gave them (DataMessageWebsocket::Shown), the time stamped with
// `nowMs` when not given. none: skipped (warned where the text says so).
std::optional<app::model::entity::DataMessageWebsocket> SelectDataFields(
    const app::model::entity::DataMessageWebsocket& event, const DataQueryMap& subscribed, const std::string& requestID,
    std::int64_t nowMs);
// The frame value's members but its fields: the event's, the time stamped
// with `nowMs` when not given.
app::model::entity::DataMessageWebsocket DataFrameMembers(const app::model::entity::DataMessageWebsocket& event,
                                                          std::int64_t nowMs);
// The same for the entry DataEntryFor found.
std::optional<app::model::entity::DataMessageWebsocket> SelectDataFields(
    const app::model::entity::DataMessageWebsocket& event, const app::model::entity::DataQueryMapWebsocketMap& entry,
    std::int64_t nowMs);

}  // namespace app::api
