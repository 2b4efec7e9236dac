// The "warning" kind: the platform's warnings of the tables and records a
// client chose and may see, narrowed by level, type, department and
// recovery state.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/warnings/warn_filter.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

void WebsocketService::recWarnHandle(int l, const std::vector<std::string>& topicNameList,
                                     const std::string& payload) {
  (void)l;
  // Weighed at its grown size: the placeholders replaced.
  std::size_t bytes = payload.size();
  auto warning = WarningEvent(topicNameList, payload, options_.HandOffBytes, &bytes);
  if (!warning) return;
  // The subscribers share their copy read-only.
  FanoutFrame(registries_->sendWarnChannelMap, topicNameList[1], *warning, bytes, MarshalData{},
              FrameBound(topicNameList, payload, bytes - payload.size()));
  if (!options_.WarnStats) return;
  // The statistics call Redis and the platform: off the handler task, one
  // change of a project's statistics after the other.
  const std::string& project = topicNameList[1];
  if (!calls_->Run(project, "warnstats", bytes, [this, w = std::move(*warning), project,
                                                record = topicNameList[3]] { WarnStatistics(w, project, record); })) {
    RefusedWarnStats(*warn_locks_);
  }
}

asio::awaitable<void> ServeWarning(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  entity::WarnQueryWebsocket query;
  if (auto refusal = co_await s.Blocking([&] { return DecodeWarnQuery(sub.Query, query); })) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", refusal->Warning);
    co_await s.WebsocketErrorResponse(400, refusal->Name, refusal->Message);
    co_return;
  }
  // A named function, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto shape = [filter = BuildWarnFilter(query, sub.IsSuper, sub.Permissions), request_id = sub.RequestID](
                   const json::Value& warning, const entity::Delivery& delivery) {
    Shaped out;
    switch (MatchWarning(warning, filter)) {
      case WarnMatch::kNotObject:
        out.verdict = Verdict::kWrongType;
        return out;
      case WarnMatch::kNoTableID: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("ID为(%s)收到的消息tableId字段不存在或类型错误", request_id);
        return out;
      }
      case WarnMatch::kNoUid: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("ID为(%s)收到的消息uid字段不存在或类型错误", request_id);
        return out;
      }
      case WarnMatch::kNoLevel: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("报警消息中level字段不存在或格式错误");
        return out;
      }
      case WarnMatch::kNoType: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("报警消息中type字段不存在或格式错误");
        return out;
      }
      case WarnMatch::kNoDepartment: {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("报警消息中_department字段不存在或格式错误");
        return out;
      }
      case WarnMatch::kOtherRecord:
      case WarnMatch::kOtherLevel:
      case WarnMatch::kOtherType:
      case WarnMatch::kOtherDepartment:
      case WarnMatch::kRecoveryMismatch:
        return out;
      case WarnMatch::kSend:
        break;
    }
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, warning);
    out.print = service::fmtx::Arg(warning);
    return out;
  };
  co_await DeliveryLoop(s, sub, ws.Registries().sendWarnChannelMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

}  // namespace app::api
