/*
 * Turns topic payloads into typed events, turns subscription queries into lookup keys, and decides
 * whether an event goes to a subscriber. On the topic side the number of topic parts is checked
 * first, then the JSON is decoded, then identity taken from the topic is written over the result;
 * a failure is logged and gives an empty optional. On the query side the decoded elements are
 * checked against the caller's permission entries and become keys such as "table|id", and a
 * failure comes back as a QueryRefusal. The matchers build the same key text from an event, so
 * both sides must change together. DataSubscriptions shares built subscriptions between
 * connections under a mutex.
 */
#include "internal/app/api/kinds/kind_filters.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iterator>
#include <map>
#include <utility>

#include "service/fmtx/fmtx.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/util/formatx/formatx.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;
using service::fmtx::Sprintf;

// The decoders below index the parts directly once this returns true, so it has to run before
// parts[1] and the others are read.
bool TopicPartsMatch(std::size_t want, const std::vector<std::string>& parts) {
  if (parts.size() != want) {
    // Per handler: a publisher flooding one topic hides no other's line.
    static logger::RepeatedLogs repeated(logger::Level::Warn);
    // An empty topic has no parts[0] to tell the handlers apart, so its lines share the empty
    // name.
    repeated.Logf(parts.empty() ? std::string_view() : std::string_view(parts[0]), "解析topic失败，topic长度为%d不等于%d",
                  static_cast<int>(parts.size()), static_cast<int>(want));
    return false;
  }
  return true;
}

namespace {

// Turns a decoding exception into a log line and false. On false the callers discard `out`,
// whatever it holds by then.
template <class T>
bool DecodePayload(const std::string& payload, T& out) {
  try {
    json::Unmarshal(payload, out);
    return true;
  } catch (const std::exception& e) {
    // A static inside a template exists once per T, so each payload type keeps its own repeat
    // state.
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("接收的数据解序列化失败:%s", logger::Excerpt(e.what()));
    return false;
  }
}

// An empty result means success here, the opposite of DecodePayload. The refusal carries the
// decoder's error text, so the client learns what was wrong with its query.
template <class T>
std::optional<QueryRefusal> DecodeQuery(const std::string& query, T& out) {
  try {
    json::Unmarshal(query, out);
    return std::nullopt;
  } catch (const std::exception& e) {
    std::string text = Sprintf("websocket请求参数解序列化失败:%s", std::string(e.what()));
    return QueryRefusal{"query", text, text};
  }
}

}  // namespace

// Rounds by printing and reading back: 3.14159 prints as "3.14" and returns as 3.14. `out` starts
// as v, so the input itself comes back when nothing is read.
double FormatFloatTwoDigit(double v) {
  const std::string text = Sprintf("%.2f", v);
  double out = v;
  std::from_chars(text.data(), text.data() + text.size(), out);  // cannot fail on "%.2f" output
  return out;
}

std::optional<json::Value> SystemVariableEvent(const std::vector<std::string>& topicNameList,
                                               const std::string& payload) {
  if (!TopicPartsMatch(3, topicNameList)) return std::nullopt;
  // An object, or null: null reaches the subscribers as it is.
  std::optional<std::map<std::string, json::Value>> object;
  if (!DecodePayload(payload, object)) return std::nullopt;
  // A JSON null inside a filled optional is an event to deliver; only the empty optional means
  // that the message is dropped.
  if (!object) return json::Value(nullptr);
  json::Value event = json::Value::object();
  for (auto& [k, v] : *object) event.emplace(k, std::move(v));
  return event;
}

std::optional<entity::MessageWebsocket> MessageEvent(const std::vector<std::string>& topicNameList,
                                                    const std::string& payload) {
  if (!TopicPartsMatch(3, topicNameList)) return std::nullopt;
  entity::MessageWebsocket msg;
  if (!DecodePayload(payload, msg)) return std::nullopt;
  return msg;
}

std::optional<entity::ReportWebsocket> ReportEvent(const std::vector<std::string>& topicNameList,
                                                   const std::string& payload) {
  if (!TopicPartsMatch(3, topicNameList)) return std::nullopt;
  entity::ReportWebsocket report;
  if (!DecodePayload(payload, report)) return std::nullopt;
  return report;
}

std::optional<entity::ComputeRecordMessageWebsocket> ComputeRecordEvent(const std::vector<std::string>& topicNameList,
                                                                        const std::string& payload) {
  if (!TopicPartsMatch(4, topicNameList)) return std::nullopt;
  entity::ComputeRecordMessageWebsocket event;
  if (!DecodePayload(payload, event)) return std::nullopt;
  // Set after decoding, so the topic's parts win over whatever the payload said for the same
  // members.
  event.ProjectID = topicNameList[1];
  event.TableID = topicNameList[2];
  event.DataID = topicNameList[3];
  return event;
}

std::optional<entity::HistoryComputedMessageWebsocket> HistoryComputedEvent(
    const std::vector<std::string>& topicNameList, const std::string& payload) {
  if (!TopicPartsMatch(3, topicNameList)) return std::nullopt;
  entity::HistoryComputedMessageWebsocket event;
  if (!DecodePayload(payload, event)) return std::nullopt;
  // These are the two members HistoryComputedKey joins, so the key of an event follows its topic
  // and not its payload.
  event.ProjectID = topicNameList[1];
  event.RequestID = topicNameList[2];
  return event;
}

std::optional<entity::DriverLog> DriverLogEvent(const std::vector<std::string>& topicNameList,
                                                const std::string& payload) {
  if (!TopicPartsMatch(5, topicNameList)) return std::nullopt;
  entity::DriverLog line;
  if (!DecodePayload(payload, line)) return std::nullopt;
  // The three values MatchDriverLog tests come from the topic. An empty topic part still passes
  // the count check and is reported there as kNoUid or kNoLevel.
  line.Uid = topicNameList[4];
  line.TableName = topicNameList[3];
  line.Level = topicNameList[2];
  return line;
}

std::optional<QueryRefusal> DecodeComputeRecordQuery(const std::string& query,
                                                     entity::ComputeRecordMessageWebsocket& out) {
  return DecodeQuery(query, out);
}

// Adds to `out` without clearing it, and elements asking for the same pair collapse into one key.
// Nothing is added when decoding fails, because the elements are read whole first.
std::optional<QueryRefusal> DecodeHistoryComputedQuery(const std::string& query, std::set<std::string>& out) {
  std::vector<entity::HistoryComputedMessageWebsocket> elements;
  if (auto refusal = DecodeQuery(query, elements)) return refusal;
  for (const auto& e : elements) out.insert(HistoryComputedKey(e));
  return std::nullopt;
}

// Project "p1" and request "r1" give "p1|r1". Queries are turned into keys here too, so a change
// of the format reaches them as well.
std::string HistoryComputedKey(const entity::HistoryComputedMessageWebsocket& m) {
  return m.ProjectID + "|" + m.RequestID;
}

std::optional<QueryRefusal> DecodeLogQuery(const std::string& query, entity::LogQueryWebsocket& out) {
  if (auto refusal = DecodeQuery(query, out)) return refusal;
  if (out.Level.empty()) {
    return QueryRefusal{"level", "请求参数query中level字段不存在或格式错误",
                        "请求参数query中level字段不存在或格式错误"};
  }
  // Only an empty text is refused. A number or a null passes this test, and LogSubscriptionKey
  // turns it into text.
  if (out.Uid.is_string() && out.Uid.get_ref<const std::string&>().empty()) {
    return QueryRefusal{"id", "请求参数query中id字段不存在或格式错误", "请求参数query中uid字段不存在或格式错误"};
  }
  return std::nullopt;
}

// Returns the one key a log subscription follows. Without a grant `permitted` is false and the key
// is empty, which matches no line, since MatchDriverLog compares with texts that contain a "|".
std::string LogSubscriptionKey(const entity::LogQueryWebsocket& query, bool isSuper,
                               const std::vector<entity::FilterTableAndData>& permissions, bool& permitted) {
  const std::string id = service::util::formatx::InterfaceTypeToString(query.Uid);
  if (isSuper) {
    permitted = true;
    return query.TableID + "|" + id;
  }
  permitted = false;
  std::string key;
  for (const entity::FilterTableAndData& entry : permissions) {
    if (entry.Table != query.TableID) continue;
    if (entry.All) {
      permitted = true;
      key = entry.Table + "|" + id;
      break;
    }
    // A later matching entry sets the key again; only an "all" entry ends the walk.
    for (const json::Value& d : entry.Data) {
      // The listed value must itself be a text and is compared with the id's text form, so a
      // listed number grants nothing here.
      if (d.is_string() && d.get_ref<const std::string&>() == id) {
        permitted = true;
        key = entry.Table + "|" + id;
        break;
      }
    }
  }
  return key;
}

// The order of the tests decides the verdict: a missing level is reported only for a line whose
// key the subscriber follows, and a missing uid before the key is looked at.
LogMatch MatchDriverLog(const entity::DriverLog& line, const std::string& key, const std::vector<std::string>& levels) {
  if (line.Uid.empty()) return LogMatch::kNoUid;
  const std::string table_key = line.TableName + "|";
  // A key with nothing after the bar follows the whole table. For table "t1" and uid "d1", the
  // keys "t1|d1" and "t1|" both pass, while "t1|d2" gives kOtherKey.
  if (table_key + line.Uid != key && table_key != key) return LogMatch::kOtherKey;
  if (line.Level.empty()) return LogMatch::kNoLevel;
  for (const std::string& level : levels) {
    if (level == line.Level) return LogMatch::kSend;
  }
  return LogMatch::kOtherLevel;
}

std::optional<QueryRefusal> DecodeTableDataQuery(const std::string& query,
                                                 std::vector<entity::TableDataQueryWebsocket>& out) {
  return DecodeQuery(query, out);
}

std::optional<QueryRefusal> DecodeWarnQuery(const std::string& query, entity::WarnQueryWebsocket& out) {
  return DecodeQuery(query, out);
}

// Builds the keys MatchNode looks up, in two shapes: "t1" follows a whole table and "t1|7" one
// record. Elements without a grant add no key and put their table into `refused`, once per
// element, so a table can appear there twice; the other elements still count.
std::set<std::string> TableDataKeys(const std::vector<entity::TableDataQueryWebsocket>& query, bool isSuper,
                                    const std::vector<entity::FilterTableAndData>& permissions,
                                    std::vector<std::string>& refused) {
  std::set<std::string> keys;
  for (const entity::TableDataQueryWebsocket& e : query) {
    if (isSuper) {
      keys.insert(e.All ? e.TableID : e.TableID + "|" + service::util::formatx::InterfaceTypeToString(e.Uid));
      continue;
    }
    bool granted = false;
    for (const entity::FilterTableAndData& entry : permissions) {
      if (entry.Table != e.TableID) continue;
      if (entry.All) {
        keys.insert(e.TableID);
        granted = true;
        continue;
      }
      // Same kind and value: the text "7" is not the number 7. An element
      // with "all" set on a listed entry follows every listed record.
      for (const json::Value& d : entry.Data) {
        // With the listed ids "7" and "8", an "all" element on table "t1" yields "t1|7" and
        // "t1|8", not the bare "t1" that would also follow unlisted records.
        if (e.All || d == e.Uid) {
          keys.insert(e.TableID + "|" + service::util::formatx::InterfaceTypeToString(d));
          granted = true;
          if (!e.All) break;
        }
      }
    }
    if (!granted) refused.push_back(e.TableID);
  }
  return keys;
}

// The uid must be a text even when the table as a whole is followed, because it is tested before
// the keys. A change passes if either its table or its "table|uid" is among them.
NodeMatch MatchNode(const json::Value& change, const std::set<std::string>& keys) {
  if (!change.is_object()) return NodeMatch::kNoUid;
  auto uid = change.find("uid");
  if (uid == change.end() || !uid->is_string()) return NodeMatch::kNoUid;
  auto table = change.find("tableId");
  if (table == change.end() || !table->is_string()) return NodeMatch::kNoTable;
  const std::string& t = table->get_ref<const std::string&>();
  if (keys.count(t) != 0 || keys.count(t + "|" + uid->get_ref<const std::string&>()) != 0) return NodeMatch::kSend;
  return NodeMatch::kOther;
}

}  // namespace app::api

namespace app::api {

// The last topic part fills both DataID and Uid. The project is not stored in the event;
// recDataHandle takes it from part 1 of the same topic.
std::optional<entity::DataMessageWebsocket> DataEvent(const std::vector<std::string>& topicNameList,
                                                      const std::string& payload) {
  if (!TopicPartsMatch(4, topicNameList)) return std::nullopt;
  entity::DataMessageWebsocket event;
  if (!DecodePayload(payload, event)) return std::nullopt;
  event.TableID = topicNameList[2];
  event.DataID = topicNameList[3];
  event.Uid = topicNameList[3];
  return event;
}

// Adds one tag to a record's entry, creating the entry at first use: tags "a" and then "b" for one
// record leave both in a single set. An empty table or a null id is skipped silently. AllTag is
// left untouched, so an entry that already follows every tag keeps doing so.
void MergeDataQueryTagMap(const std::string& tableID, const json::Value& dataID, const std::string& value,
                          DataQueryMap& dataMap) {
  if (tableID.empty() || dataID.is_null()) return;
  entity::DataQueryMapWebsocketMap& entry = dataMap[tableID + "|" + service::util::formatx::InterfaceTypeToString(dataID)];
  // Tags is an optional set, and it must exist before the next line dereferences it.
  if (!entry.Tags) entry.Tags.emplace();
  (*entry.Tags)[value] = true;
}

std::optional<QueryRefusal> DecodeDataQuery(const std::string& query, std::vector<entity::DataQueryWebsocket>& out) {
  return DecodeQuery(query, out);
}

namespace {

void AddDataElement(const entity::DataQueryWebsocket& e, DataQueryMap& out) {
  if (e.AllTag) {
    // Replaces the whole entry, because single tags gathered earlier add nothing once all are
    // followed. Together with the merge below, the order of the elements does not matter: AllTag
    // stays set either way.
    out[e.TableID + "|" + service::util::formatx::InterfaceTypeToString(e.Uid)] = {std::nullopt, true};
  } else {
    MergeDataQueryTagMap(e.TableID, e.Uid, e.TagID, out);
  }
}

QueryRefusal Refuse(const char* name, const char* text) { return QueryRefusal{name, text, text}; }

}  // namespace

// A malformed element refuses the whole query, while one without a grant is only described in
// `refused` and the rest go on. After a refusal `out` may already hold earlier elements, so the
// caller has to discard it, as DataSubscriptions::Get does.
std::optional<QueryRefusal> DataQueryKeys(const std::vector<entity::DataQueryWebsocket>& query, bool isSuper,
                                          const std::vector<entity::FilterTableAndData>& permissions,
                                          DataQueryMap& out, std::vector<std::string>& refused) {
  for (const entity::DataQueryWebsocket& e : query) {
    if (e.Uid.is_string() && e.Uid.get_ref<const std::string&>().empty()) {
      return Refuse("id", isSuper ? "请求的请求参数query中id字段为空" : "请求的请求参数query中id字段不存在或为空");
    }
    if (e.TableID.empty()) return Refuse("table", "请求的请求参数query中表ID字段为空");
    if (e.TagID.empty() && !e.AllTag) {
      return Refuse("id", "请求的请求参数query中allTag为false的情况下tagId字段不存在或为空");
    }
    if (isSuper) {
      AddDataElement(e, out);
      continue;
    }
    bool granted = false;
    for (const entity::FilterTableAndData& entry : permissions) {
      if (entry.Table != e.TableID) continue;
      if (entry.All) {
        granted = true;
      } else {
        // Same kind and value: the text "7" is not the number 7.
        for (const json::Value& d : entry.Data) {
          if (d == e.Uid) {
            granted = true;
            break;
          }
        }
      }
      // The break above leaves only the list of ids; this one ends the walk over the permission
      // entries.
      if (granted) break;
    }
    if (granted) {
      AddDataElement(e, out);
    } else {
      refused.push_back(Sprintf("{TableID:%s TagID:%s Uid:%s AllTag:%t}", e.TableID, e.TagID,
                                service::util::formatx::InterfaceTypeToString(e.Uid), e.AllTag));
    }
  }
  return std::nullopt;
}

// Returns the subscription's entry for the event's record, or null when there is nothing to send.
// The pointer leads into `subscribed` and is valid only while that map keeps the entry.
const entity::DataQueryMapWebsocketMap* DataEntryFor(const entity::DataMessageWebsocket& event,
                                                     const DataQueryMap& subscribed, const std::string& requestID) {
  if (event.Uid.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("ID为(%s)收到的消息uid字段不存在或类型错误", requestID);
    return nullptr;
  }
  auto it = subscribed.find(event.TableID + "|" + event.Uid);
  if (it == subscribed.end()) return nullptr;
  const entity::DataQueryMapWebsocketMap& entry = it->second;
  if (!Follows(entry)) return nullptr;
  // Tested after the lookup, so an event without fields is logged only for a subscriber that
  // follows its record.
  if (event.Fields.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("收到的消息fields字段不存在或类型错误");
    return nullptr;
  }
  return &entry;
}

// Uses the same Follows test as DataEntryFor, so a record the registry is told to skip is one that
// function would turn down too.
DataQueryRecords FollowedRecords(const DataQueryMap& subscribed) {
  DataQueryRecords out;
  for (const auto& [key, entry] : subscribed) {
    if (Follows(entry)) out.insert(key);
  }
  return out;
}

// Returns the subscription built earlier for the same inputs while some connection still holds it,
// and builds it otherwise. The map keeps weak references, so an entry does not keep its
// subscription alive. `refusal` is written only when building, so callers pass it in empty.
std::shared_ptr<const DataSubscription> DataSubscriptions::Get(
    const std::string& query, bool isSuper, const std::vector<entity::FilterTableAndData>& permissions,
    std::optional<QueryRefusal>& refusal) {
  // Every input, whole: equal keys build equal subscriptions.
  std::string key = isSuper ? "1" : "0";
  // The JSON of the permissions marks its own end and the query follows as raw text, so different
  // inputs cannot run together into one key.
  key += json::Marshal(permissions);
  key += '\n';
  key += query;
  {
    std::lock_guard lock(mu_);
    auto it = built_.find(key);
    if (it != built_.end()) {
      if (auto live = it->second.lock()) return live;
    }
  }
  // Decoding and the permission checks run without the mutex, so a large query does not hold up
  // other connections; the price is that two may build the same subscription at once.
  auto made = std::make_shared<DataSubscription>();
  {
    std::vector<entity::DataQueryWebsocket> elements;
    refusal = DecodeDataQuery(query, elements);
    if (!refusal) refusal = DataQueryKeys(elements, isSuper, permissions, made->Subscribed, made->Refused);
  }
  // Refusals are not kept: the same bad query is decoded again at the next request.
  if (refusal) return nullptr;
  // Both record sets must be complete before the object enters the map, since from then on other
  // connections read it without a lock.
  made->Followed = FollowedRecords(made->Subscribed);
  for (const auto& [record, entry] : made->Subscribed) {
    if (entry.AllTag) made->EveryField.insert(record);
  }
  std::lock_guard lock(mu_);
  // Expired entries are removed in bulk, when the map has grown to the threshold, rather than as
  // each subscription ends.
  if (built_.size() >= sweep_at_) {
    for (auto it = built_.begin(); it != built_.end();) {
      it = it->second.expired() ? built_.erase(it) : std::next(it);
    }
    // The next sweep waits until the map doubles, which spreads the cost of the walk over the
    // insertions: 120 entries left set it to 240, and 20 left set it to the minimum of 64.
    sweep_at_ = std::max<std::size_t>(64, 2 * built_.size());
  }
  // Another connection may have built the same meanwhile: either serves.
  built_[std::move(key)] = made;
  return made;
}

// Counts map entries, including those whose subscription is gone but not yet swept.
std::size_t DataSubscriptions::Size() {
  std::lock_guard lock(mu_);
  return built_.size();
}

std::optional<entity::DataMessageWebsocket> SelectDataFields(const entity::DataMessageWebsocket& event,
                                                             const DataQueryMap& subscribed,
                                                             const std::string& requestID, std::int64_t nowMs) {
  const entity::DataQueryMapWebsocketMap* entry = DataEntryFor(event, subscribed, requestID);
  if (entry == nullptr) return std::nullopt;
  return SelectDataFields(event, *entry, nowMs);
}

// Copies the followed fields into a new event for one subscriber.
std::optional<entity::DataMessageWebsocket> SelectDataFields(const entity::DataMessageWebsocket& event,
                                                             const entity::DataQueryMapWebsocketMap& entry,
                                                             std::int64_t nowMs) {
  entity::DataMessageWebsocket out = DataFrameMembers(event, nowMs);
  for (const auto& [name, value] : event.Fields) {
    if (!Selects(entry, name)) continue;
    // ShownValue gives null for a field that is not to be shown; such a field is left out of the
    // frame, not sent as null.
    if (const json::Value* shown = ShownValue(event, name, value)) out.Fields.emplace(name, *shown);
  }
  // The subscriber may follow only tags this event lacks, or ones left out above; then no frame is
  // sent at all.
  if (out.Fields.empty()) return std::nullopt;
  return out;
}

// Copies what frames share whatever the selection, and leaves Fields empty for the caller to fill.
entity::DataMessageWebsocket DataFrameMembers(const entity::DataMessageWebsocket& event, std::int64_t nowMs) {
  entity::DataMessageWebsocket out;
  out.TableID = event.TableID;
  out.DataID = event.DataID;
  out.Uid = event.Uid;
  // A time of 0 counts as not given, and the caller's clock in milliseconds takes its place.
  out.Time = event.Time != 0 ? event.Time : nowMs;
  out.OnlineType = event.OnlineType;
  return out;
}

}  // namespace app::api
