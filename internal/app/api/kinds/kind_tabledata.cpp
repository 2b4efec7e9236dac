// The "tabledata" kind: changes of table records. The topic's handler also
// queues computed fields and device communication times for the record
// refresh (record_refresh.h).
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/records/record_refresh.h"
#include "internal/app/api/websocket_service.h"
#include "service/fmtx/fmtx.h"
#include "service/json/depth.h"
#include "service/json/json.h"
#include "service/json/time_value.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/util/numberx/numberx.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

namespace {

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since 1970 as an instant, which SQL stores as the instant
// whatever the zones of process and server; none when out of range.
std::optional<json::Value> ConnectInstant(double ms) {
  if (!(ms > -1e15 && ms < 1e15)) return std::nullopt;
  const auto whole = std::chrono::milliseconds(static_cast<std::int64_t>(ms));  // toward zero
  return json::TimeValue(json::TimePoint(whole));
}

bool HasNonNull(const json::Value& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && !it->is_null();
}

}  // namespace

void WebsocketService::recNodeHandle(int l, const std::vector<std::string>& topicNameList,
                                     const std::string& payload) {
  if (!TopicPartsMatch(static_cast<std::size_t>(l), topicNameList)) return;
  const std::string& record = topicNameList[3];
  const std::string& table = topicNameList[2];
  const std::string& project = topicNameList[1];
  json::Value change;
  try {
    // The copies and frames of the change recurse: the shared depth limit
    // first. Decoded as every other kind's values are (numbers as floats),
    // at the decoder's speed: nlohmann's parser takes several times as long
    // over a large text, char by char.
    json::CheckTextDepth(payload);
    json::Unmarshal(payload, change);
  } catch (const std::exception& e) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("接收的数据解序列化失败:%s", logger::Excerpt(e.what()));
    return;
  }
  // null is taken as an empty object.
  if (change.is_null()) change = json::Value::object();
  if (!change.is_object()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("接收的数据解序列化失败:%s", std::string("payload is not an object"));
    return;
  }
  BatchUpdateCache entry;
  entry.ProjectID = project;
  entry.TableID = table;
  entry.DataID = record;
  if (change.contains("_computeRecord")) {
    entry.Time = UnixNow() + 1;
    change.erase("_computeRecord");
    json::Value write = change;
    auto field = change.find("_saveField");
    if (change.contains("_save") && field != change.end() && field->is_string()) {
      write[field->get_ref<const std::string&>()] = change["_save"];
    }
    for (const char* k : {"_save", "_saveField"}) {
      change.erase(k);
      write.erase(k);
    }
    entry.Item = std::move(write);
    refresh_->Append(std::move(entry));
  } else if (change.size() == 4 && HasNonNull(change, "connectTime") && HasNonNull(change, "timeoutTime")) {
    entry.Time = UnixNow() + 1;
    std::optional<json::Value> at;
    try {
      at = ConnectInstant(service::util::numberx::GetFloat(change["connectTime"]));
      if (!at) throw std::out_of_range("time out of range");
    } catch (const std::exception& e) {
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("项目 %s 表 %s 设备 %s 通信时间转数字失败 %s", logger::Excerpt(project), logger::Excerpt(table),
                    logger::Excerpt(record), logger::Excerpt(e.what()));
    }
    change.erase("tableId");
    change.erase("id");
    change.erase("timeoutTime");
    // An unreadable time queues nothing; the change is still offered.
    if (at) {
      entry.Item = json::Value::object();
      entry.Item["connectTime"] = *at;
      refresh_->Append(std::move(entry));
    }
  }
  change["tableDataId"] = record;
  change["tableId"] = table;
  change["uid"] = record;
  FanoutDecoded(registries_->sendNodeChannelMap, project, std::move(change), topicNameList, payload, MarshalData{});
}

asio::awaitable<void> ServeNodeData(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  std::vector<entity::TableDataQueryWebsocket> query;
  if (auto refusal = co_await s.Blocking([&] { return DecodeTableDataQuery(sub.Query, query); })) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", refusal->Warning);
    co_await s.WebsocketErrorResponse(400, refusal->Name, refusal->Message);
    co_return;
  }
  std::vector<std::string> refused;
  std::set<std::string> keys = TableDataKeys(query, sub.IsSuper, sub.Permissions, refused);
  if (!refused.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("请求参数中部分资产没有查看权限:%+v", refused);
  }
  // A named function, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto shape = [keys = std::move(keys), request_id = sub.RequestID](const json::Value& change,
                                                                     const entity::Delivery& delivery) {
    Shaped out;
    switch (MatchNode(change, keys)) {
      case NodeMatch::kNoUid: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("ID为(%s)收到的消息uid字段不存在或类型错误", request_id);
        return out;
      }
      case NodeMatch::kNoTable: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("ID为(%s)收到的消息tableId字段不存在或类型错误", request_id);
        return out;
      }
      case NodeMatch::kOther:
        return out;
      case NodeMatch::kSend:
        break;
    }
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, change);
    out.print = service::fmtx::Arg(change);
    return out;
  };
  co_await DeliveryLoop(s, sub, ws.Registries().sendNodeChannelMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

}  // namespace app::api
