// The "logs" kind: driver log lines of one record, or of every record of a
// table, at the levels the client asked for, under the user's permissions.
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/driver_log.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/util/formatx/formatx.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

// Drops the event when DriverLogEvent yields no line, and does so before topicNameList[1] is read
// as the fan-out key. The line is moved into FanoutDecoded, so nothing may use it afterwards.
void WebsocketService::recLogHandle(int l, const std::vector<std::string>& topicNameList, const std::string& payload) {
  (void)l;
  auto line = DriverLogEvent(topicNameList, payload);
  if (!line) return;
  FanoutDecoded(registries_->sendLogChannelMap, topicNameList[1], std::move(*line), topicNameList, payload,
                MarshalData{});
}

asio::awaitable<void> ServeLogs(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  entity::LogQueryWebsocket query;
  // The lambda fills query by reference from this coroutine's frame, so query may be read only
  // once the await has finished without a refusal.
  if (auto refusal = co_await s.Blocking([&] { return DecodeLogQuery(sub.Query, query); })) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", refusal->Warning);
    co_await s.WebsocketErrorResponse(400, refusal->Name, refusal->Message);
    co_return;
  }
  bool permitted = false;
  // The key is worked out once per subscription and the filter compares against that copy. This
  // must run before query.Level is moved out below, since it takes the whole query.
  std::string key = LogSubscriptionKey(query, sub.IsSuper, sub.Permissions, permitted);
  if (!permitted) {
    // No error frame: the subscription runs and delivers nothing.
    const std::string id = service::util::formatx::InterfaceTypeToString(query.Uid);
    if (!id.empty()) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("请求参数中资产没有日志查看权限:%s", id);
    }
  }
  // A named function, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto shape = [key = std::move(key), levels = std::move(query.Level), request_id = sub.RequestID](
                   const entity::DriverLog& line, const entity::Delivery& delivery) {
    Shaped out;
    // A missing uid or level is logged and the line dropped. A line for another key or level is
    // dropped silently, as that is ordinary traffic for a subscriber.
    switch (MatchDriverLog(line, key, levels)) {
      case LogMatch::kNoUid: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("ID为(%s)收到的消息uid字段不存在或类型错误", request_id);
        return out;
      }
      case LogMatch::kNoLevel: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("ID为(%s)收到的消息level字段不存在或类型错误", request_id);
        return out;
      }
      case LogMatch::kOtherKey:
      case LogMatch::kOtherLevel:
        return out;
      case LogMatch::kSend:
        break;
    }
    // Reached only through kSend. The early returns hand back the result as constructed, without a
    // frame.
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, line);
    out.print = service::fmtx::Arg(line);
    return out;
  };
  // Must name the same registry that recLogHandle fans out to, or this connection would wait on a
  // map its lines never enter.
  co_await DeliveryLoop(s, sub, ws.Registries().sendLogChannelMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

}  // namespace app::api
