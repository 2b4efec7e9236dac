// The "data" kind: live values of records. The topic's handler shapes each
// value once for every subscriber, offers it, and hands the values a table
// shows to "tabledata" and the record refresh; an online-status change
// updates the record and starts the table-event flows once it is written (a
// change the database cannot take waits for it, held_writes.h).
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/data_frames.h"
#include "internal/app/api/kinds/data_values.h"
#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/records/held_writes.h"
#include "internal/app/api/records/record_refresh.h"
#include "internal/app/api/websocket_service.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/tag/tag.h"
#include "service/fmtx/fmtx.h"
#include "service/gormdb/client.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/util/numberx/numberx.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

namespace {

using std::chrono::system_clock;

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Refresh intervals beyond this (about 31 years) are refused as out of range.
constexpr double kMaxFreshInterval = 1e9;

struct CancelOnExit {
  std::function<void()> cancel;
  ~CancelOnExit() { cancel(); }
};

void NoFlowTrigger(const service::context::Context&, service::redisdb::Client&,
                   service::interfaces::DataAquisitionClient&, apiclient::Client&, const std::string& projectID,
                   const std::string& tableID, const std::string&, json::Value&, const json::Value&,
                   const std::string&, const std::string&) {
  static std::once_flag once;
  std::call_once(once, [&] {
    logger::Warnf("no flow trigger connected: the table-event flows of online-status changes do not start "
                  "(first: project %s table %s)",
                  projectID, tableID);
  });
}

}  // namespace

void WebsocketService::recDataHandle(int l, const std::vector<std::string>& topicNameList,
                                     const std::string& payload) {
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return;
  std::optional<entity::DataMessageWebsocket> event = DataEvent(topicNameList, payload);
  if (!event) return;
  const std::string project = topicNameList[1];
  const std::string key = event->TableID + "|" + event->Uid;
  const std::size_t bytes = json::DecodedBound(payload);  // what the decoded event holds
  if (!event->OnlineType.empty()) {
    // SQL and the flows: apart from the work live frames wait for.
    // The change is counted apart until it joins its record's held change;
    // one the lane refuses (full) stays counted apart for good: not written.
    ++online_apart_;
    calls_->Run(project, key, bytes, [this, project, e = std::move(*event)] { onlineChange(project, e); }, false);
    return;
  }
  // The fan-out first, on this task, when every field's data point is at
  // hand and nothing of the record still waits for a lookup (this handler
  // alone hands in the record's work, so the record's order holds).
  if (live_->Idle(project, key)) {
    DataPoints points;
    points.reserve(event->Fields.size());
    for (const auto& [name, value] : event->Fields) {
      points.push_back(service::cache::tag::PeekLocalCache(project, event->TableID, event->DataID, name));
      if (points.back() == nullptr) break;
    }
    if (points.size() == event->Fields.size() && (points.empty() || points.back() != nullptr)) {
      auto offered = offerData(project, std::move(*event), points, bytes);
      tableList(project, std::move(offered), std::move(points), bytes);
      return;
    }
  }
  // Lookups that may call out: off the handler task, in the record's order.
  live_->Run(project, key, bytes, [this, project, e = std::move(*event), bytes]() mutable {
    handleData(project, std::move(e), bytes);
  });
}

void WebsocketService::handleData(const std::string& project, entity::DataMessageWebsocket event,
                                  std::size_t bytes) {
  CallContext call;
  // One lookup per field serves both the frames and the table-list work;
  // a failed one leaves a number as it came (a boolean is still 1/0).
  DataPoints points;
  points.reserve(event.Fields.size());
  for (const auto& [name, value] : event.Fields) {
    std::shared_ptr<const service::cache::tag::Tag> point;
    try {
      point = service::cache::tag::FindLocalCache(call.Ctx, RedisDB, DataLocalAcquire, project, event.TableID,
                                                  event.DataID, name);
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("获取设备(%s)的数据点(%s)缓存失败:%s", logger::Excerpt(event.Uid), logger::Excerpt(name),
                    logger::Excerpt(e.what()));
    }
    points.push_back(std::move(point));
  }
  auto offered = offerData(project, std::move(event), points, bytes);
  tableList(project, std::move(offered), std::move(points), bytes);
}

std::shared_ptr<const entity::DataMessageWebsocket> WebsocketService::offerData(const std::string& project,
                                                                                entity::DataMessageWebsocket event,
                                                                                const DataPoints& points,
                                                                                std::size_t bytes) {
  // Only what the shaping changes or leaves out is kept apart (booleans and
  // numbers): every other value is shown as it came, from the event itself.
  auto shown = std::make_shared<std::map<std::string, std::optional<json::Value>>>();
  std::size_t i = 0;
  for (const auto& [name, value] : event.Fields) {
    const std::shared_ptr<const service::cache::tag::Tag>& point = points[i++];
    if (!value.is_boolean() && !value.is_number()) continue;
    shown->emplace(name, ShapeDataValue(value, point != nullptr ? &point->Fixed : nullptr, event.Uid, name));
  }
  event.Shown = std::move(shown);
  event.Frames = std::make_shared<DataFrames>(UnixMillis(), event.Fields.size());
  auto& registry = registries_->sendDataChannelMap;
  const bool large = bytes >= kLargeValue;
  return Fanout(registry, project, std::move(event), bytes, [&](const entity::DataMessageWebsocket& e, const entity::Delivery& d) {
    // The fields are encoded here, once for every selection, when someone
    // follows the record: the value weighs its message and its encodings
    // (escaping makes a text up to six times longer; the decoded fields are
    // held beside them), and a large value's work is not
    // done on a connection's thread, where it would hold the other
    // connections of that thread (and count against their write bound).
    // A large value's frame of every field (the common subscription) is
    // built here too when someone takes it.
    if (!registry.Followed(project, e)) return;
    d.Weigh(e.Frames->EncodeFields(e));
    if (large && registry.TakesEveryField(project, e)) e.Frames->ForEveryField(e);
  });
}

void WebsocketService::tableList(const std::string& project, std::shared_ptr<const entity::DataMessageWebsocket> event,
                                 DataPoints points, std::size_t bytes) {
  // Nothing of it is shown in the table list: no table to read.
  bool any_shown = false;
  for (const auto& point : points) {
    if (point == nullptr) break;  // handling ends at that field
    any_shown = any_shown || point->ShowInTableSetting.ShowInTable;
  }
  if (!any_shown) return;
  // The table's schema may call out: a lane of its own beside the record's
  // fan-outs, so that a slow table never holds the record's live values.
  const std::string key = event->TableID + "|" + event->Uid + "|table";
  live_->Run(project, key, bytes,
             [this, project, e = std::move(event), points = std::move(points), bytes]() mutable {
               tableValues(project, *e, points, bytes);
             });
}

void WebsocketService::tableValues(const std::string& project, const entity::DataMessageWebsocket& event,
                                   const DataPoints& points, std::size_t bytes) {
  const std::int64_t now = UnixSeconds();
  CallContext call;
  service::entitys::TableSchema schema;
  try {
    service::cache::table::Get(call.Ctx, RedisDB, DataLocalAcquire, project, event.TableID, schema);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Error);
    repeated.Logf("设备表(%s)缓存从Redis获取失败:%s", logger::Excerpt(event.TableID), logger::Excerpt(e.what()));
    return;
  }
  const ColumnMap columns = getTableSchemaColsNameMap(schema);
  json::Value tableValues = json::Value::object();
  std::size_t i = 0;
  for (const auto& [name, value] : event.Fields) {
    const std::shared_ptr<const service::cache::tag::Tag>& point = points[i++];
    if (point == nullptr) return;  // handling ends at that field (warned above)
    const service::entitys::ShowInTableSetting& show = point->ShowInTableSetting;
    if (!show.ShowInTable) continue;
    std::optional<json::Value> converted =
        ConvertShownValue(value, point->Fixed, show.SelectFieldKey, columns, event.Uid, name);
    if (!converted) continue;
    std::int64_t interval = 1;
    if (!show.FreshInterval.is_null()) {
      double n = 0;
      try {
        n = service::util::numberx::GetFloatNumber(show.FreshInterval);
        if (!(n < kMaxFreshInterval)) throw std::out_of_range(service::fmtx::Sprintf("out of range: %v", n));
      } catch (const std::exception& e) {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("设备(%s)的数据点(%s)刷新间隔转数字失败:%s", logger::Excerpt(event.Uid), logger::Excerpt(name),
                      logger::Excerpt(e.what()));
        return;
      }
      if (n > 1) interval = static_cast<std::int64_t>(n);
    }
    if (show.SelectFieldKey.empty()) continue;
    tableValues[show.SelectFieldKey] = *converted;
    BatchUpdateCache entry;
    entry.ProjectID = project;
    entry.TableID = event.TableID;
    entry.DataID = event.Uid;
    entry.Time = now + interval;
    entry.TagID = name;
    entry.Value = *converted;
    entry.Item[show.SelectFieldKey] = std::move(*converted);
    refresh_->Append(std::move(entry));
  }
  if (tableValues.empty()) return;
  json::Value change = json::Value::object();
  change["tableDataId"] = event.Uid;
  change["tableId"] = event.TableID;
  change["uid"] = event.Uid;
  for (auto& [k, v] : tableValues.items()) change[k] = std::move(v);
  FanoutFrame(registries_->sendNodeChannelMap, project, std::move(change), bytes, MarshalData{});
}

namespace {

using OnlineLease = HeldWrites<OnlineChange>::Lease;

std::string OnlineKey(const std::string& project, const std::string& table, const std::string& record) {
  std::string key = project;
  key.append(1, '\0').append(table).append(1, '\0').append(record);
  return key;
}

// Writes the change the lease holds. Written: it leaves the lease for
// `written`. The server refused it: it is dropped. False when the database
// could not be reached: it stays held, unless it is over the budget.
bool WriteOnline(service::gormdb::Client& db, OnlineLease& lease, std::optional<OnlineChange>& written) {
  OnlineChange& c = *lease;
  // A change that waits for the database is said as it starts waiting and
  // as it is written, not at each try.
  const bool was_held = lease.Bytes() > 0;
  try {
    db.UpdateByID(CallContext().Ctx, c.Project, c.Table, json::Value(c.Record), c.Fields);
  } catch (const std::exception& e) {
    const bool unreachable = Unreachable(e);
    if (!unreachable) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("修改设备(%s)的在线状态失败:%s", logger::Excerpt(c.Record), logger::Excerpt(e.what()));
    }
    if (MayBeWritten(e)) c.MayBeWritten = true;
    if (!unreachable || !lease.Weigh(OnlineChangeBytes(c))) {
      c = OnlineChange();
      lease.Weigh(0);
      lease.Count(0, 0);
    } else {
      lease.Count(1, c.MayBeWritten ? 1 : 0);
      if (!was_held) {
        static logger::RepeatedLog held(logger::Level::Warn);
        held.Logf(logger::Default().WithField("detail", logger::Excerpt(e.what())), "设备(%s)的在线状态修改等待数据库",
                  logger::Excerpt(c.Record));
      }
    }
    return !unreachable;
  }
  if (was_held) {
    static logger::RepeatedLog saved(logger::Level::Info);
    saved.Logf("设备(%s)等待数据库的在线状态修改已写入", logger::Excerpt(c.Record));
  }
  written = std::move(c);
  c = OnlineChange();
  lease.Weigh(0);
  lease.Count(0, 0);
  return true;
}

}  // namespace

void WebsocketService::onlineChange(const std::string& project, const entity::DataMessageWebsocket& event) {
  // Until it joins the record's held change, the change is counted apart.
  struct Apart {
    std::atomic<std::size_t>* n;
    ~Apart() {
      if (n != nullptr) --*n;
    }
  } apart{&online_apart_};
  const std::string& record = event.Uid;
  const std::string& table = event.TableID;
  OnlineChange change;
  change.Project = project;
  change.Table = table;
  change.Record = record;
  for (const auto& [k, v] : event.Fields) change.Fields[k] = v;
  {
    auto [ctx, cancel] = service::context::Background().WithTimeout(std::chrono::seconds(10));
    CancelOnExit guard{cancel};
    try {
      service::cache::table_data::Get(ctx, RedisDB, DataLocalAcquire, project, table, json::Value(record),
                                      change.Old);
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("设备(%s)缓存从Redis获取失败:%s", logger::Excerpt(record), logger::Excerpt(e.what()));
      apart.n = nullptr;  // dropped, and counted apart for good: not written
      return;
    }
  }
  if (!change.Old.is_object()) change.Old = json::Value::object();
  // No fields: nothing changes, so nothing is written and no flow starts.
  if (change.Fields.empty()) {
    logger::Debugf("设备(%s)的在线状态消息没有字段,不修改", logger::Excerpt(record));
    return;
  }
  // A change still held for the record goes along, under this one's fields.
  OnlineLease lease = held_online_->Acquire(OnlineKey(project, table, record));
  // One change of the record from now on: this one merged into what it held.
  lease.Adopt([&] {
    --online_apart_;
    apart.n = nullptr;
    return 1;
  });
  for (const auto& [k, v] : lease->Fields.items()) {
    if (!change.Fields.contains(k)) change.Fields[k] = v;
  }
  change.MayBeWritten = lease->MayBeWritten;
  *lease = std::move(change);
  std::optional<OnlineChange> written;
  WriteOnline(DB, lease, written);
  if (written) onlineFlows(std::move(*written));
}

void WebsocketService::retryOnlineChanges() {
  for (const std::string& key : held_online_->Keys()) {
    OnlineLease lease = held_online_->TryAcquire(key);
    if (!lease) continue;
    std::optional<OnlineChange> written;
    if (!WriteOnline(DB, lease, written)) return;
    if (written) onlineFlows(std::move(*written));
  }
}

void WebsocketService::onlineFlows(OnlineChange change) {
  const std::string& project = change.Project;
  const std::string& table = change.Table;
  const std::string& record = change.Record;
  const json::Value& updateMap = change.Fields;
  json::Value& oldInfo = change.Old;
  // The flows always see a change of the online status.
  if (auto online = updateMap.find("online"); online != updateMap.end() && online->is_boolean()) {
    oldInfo["online"] = !online->get<bool>();
  }
  logger::Debugf("更新设备(%s)在线状态成功", logger::Excerpt(record));

  json::Value flowMap = updateMap;
  json::Value flowMap2 = updateMap;
  for (const auto& [k, v] : oldInfo.items()) {
    if (flowMap.contains(k)) continue;
    flowMap[k] = v;
    flowMap2[k] = v;
  }
  auto title = oldInfo.find("_title");
  const json::Value titleValue = title != oldInfo.end() ? *title : json::Value(nullptr);
  for (json::Value* m : {&flowMap, &flowMap2}) {
    (*m)["id"] = record;
    (*m)["_title"] = titleValue;
    (*m)["_table"] = table;
  }
  flowMap["extFlowType"] = "工作表记录修改";
  flowMap2["extFlowType"] = "新增或更新记录时";

  TriggerTableEventFlowsFunc trigger =
      options_.TriggerTableEventFlows ? options_.TriggerTableEventFlows : TriggerTableEventFlowsFunc(&NoFlowTrigger);
  const std::string user = options_.RootUserName ? options_.RootUserName() : std::string();
  auto old = std::make_shared<const json::Value>(std::move(oldInfo));
  struct Task {
    const char* module;
    const char* failure;
    json::Value flow;
  };
  for (Task& t : std::vector<Task>{{"流程触发更新记录", "表记录修改 %+v 触发流程失败,%v", std::move(flowMap)},
                                   {"流程触发新增或更新记录", "新增或更新记录时 %+v 触发流程失败,%v", std::move(flowMap2)}}) {
    Spawn(project, [this, trigger, project, table, user, old, t = std::move(t)]() mutable {
      try {
        trigger(CallContext().Ctx, RedisDB, DataLocalAcquire, APIClient, project, table, "service",
                t.flow, *old, "", user);
      } catch (const std::exception& e) {
        logger::Default().WithField("project", project, "module", std::string(t.module))
            .Errorf(t.failure, t.flow, std::string(e.what()));
      }
    });
  }
}

asio::awaitable<void> ServeData(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  // Connections of one user that ask the same share what they follow.
  std::optional<QueryRefusal> refusal;
  std::shared_ptr<const DataSubscription> subscription =
      co_await s.Blocking([&] { return ws.DataSubs().Get(sub.Query, sub.IsSuper, sub.Permissions, refusal); });
  if (refusal) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", refusal->Warning);
    co_await s.WebsocketErrorResponse(400, refusal->Name, refusal->Message);
    co_return;
  }
  if (!subscription->Refused.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("请求参数中部分资产没有查看权限:%+v", subscription->Refused);
  }
  // Only the start needs them, and the connection may last for days.
  std::string().swap(sub.Query);
  std::vector<entity::FilterTableAndData>().swap(sub.Permissions);
  // The fan-outs offer this connection only the values of records it follows.
  entity::DataChannelMap& registry = ws.Registries().sendDataChannelMap;
  co_await s.Blocking([&] {
    registry.Follow(sub.RequestID, std::shared_ptr<const DataQueryRecords>(subscription, &subscription->Followed),
                    std::shared_ptr<const DataQueryRecords>(subscription, &subscription->EveryField));
  });
  // The loop uses one value at a time: a value printed for this subscription
  // alone lives until the next one is shaped.
  auto last = std::make_shared<entity::DataMessageWebsocket>();
  auto shape = [subscription = std::move(subscription), request_id = sub.RequestID, last](
                   const entity::DataMessageWebsocket& event, const entity::Delivery&) {
    const DataQueryMap& subscribed = subscription->Subscribed;
    Shaped out;
    if (event.Frames) {
      const DataFrames::Frame* frame = event.Frames->For(event, subscribed, request_id);
      if (frame == nullptr) return out;
      out.verdict = Verdict::kSend;
      out.pieces = &frame->Text;
      out.print = service::fmtx::Arg(frame->Print);
      return out;
    }
    std::optional<entity::DataMessageWebsocket> selected = SelectDataFields(event, subscribed, request_id, UnixMillis());
    if (!selected) return out;
    *last = std::move(*selected);
    out.verdict = Verdict::kSend;
    out.data = json::Marshal(*last);
    out.print = service::fmtx::Arg(*last);
    return out;
  };
  std::exception_ptr failure;
  try {
    co_await DeliveryLoop(s, sub, registry, ws.Limits(kind), kind.Texts, std::move(shape));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await s.Blocking([&] { registry.Unfollow(sub.RequestID); });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app::api
