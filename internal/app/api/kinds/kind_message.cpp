// The "message" and "report" kinds: their queue handlers and branches.
#include <exception>
#include <string>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/message.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

void WebsocketService::recMessageHandle(int l, const std::vector<std::string>& topicNameList,
                                        const std::string& payload) {
  (void)l;
  // Parsing comes first: an event without a message ends here, before topicNameList[1] picks the
  // receivers in the registry that ServeMessage listens on.
  auto msg = MessageEvent(topicNameList, payload);
  if (!msg) return;
  FanoutDecoded(registries_->sendMessageChannelMap, topicNameList[1], std::move(*msg), topicNameList, payload,
                MarshalData{});
}

void WebsocketService::recReportHandle(int l, const std::vector<std::string>& topicNameList,
                                       const std::string& payload) {
  (void)l;
  auto report = ReportEvent(topicNameList, payload);
  if (!report) return;
  FanoutDecoded(registries_->sendReportMap, topicNameList[1], std::move(*report), topicNameList, payload,
                MarshalData{});
}

asio::awaitable<void> ServeMessage(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  entity::MessageQueryWebsocket query;
  // Carries the failure out of the catch block, because a coroutine may not co_await inside a
  // handler and the error frame has to be awaited.
  std::string decode_error;
  try {
    co_await s.Blocking([&] { json::Unmarshal(sub.Query, query); });
  } catch (const std::exception& e) {
    decode_error = service::fmtx::Sprintf("websocket请求参数解序列化失败:%s", std::string(e.what()));
  }
  // The text always starts with a fixed prefix when decoding failed, so empty means success even
  // if what() was empty.
  if (!decode_error.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", decode_error);
    co_await s.WebsocketErrorResponse(400, "query", decode_error);
    co_return;
  }
  const std::string user = sub.UserID;
  // Named, not temporaries of the co_await expression (g++ 12 destroys such
  // temporaries of a coroutine call twice).
  auto shape = [query = std::move(query), user](const entity::MessageWebsocket& msg,
                                                const entity::Delivery& delivery) {
    Shaped out;
    // All accepts every type without looking at the list. Otherwise one exact match is needed:
    // with Type {"a", "b"} and a message of type "b", the second step sets type_ok. An empty list
    // without All matches nothing.
    bool type_ok = query.All;
    for (const std::string& t : query.Type) {
      if (type_ok) break;
      type_ok = t == msg.MessageType;
    }
    bool user_ok = false;
    // The subscriber must also be among the message's recipients. A message whose User is null
    // reaches nobody through this filter, and neither does one with an empty list.
    if (type_ok && msg.User) {
      for (const entity::GeneralOutput& u : *msg.User) {
        if (u.ID == user) {
          user_ok = true;
          break;
        }
      }
    }
    if (!user_ok) return out;
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, msg);
    out.print = service::fmtx::Arg(msg);
    return out;
  };
  co_await DeliveryLoop(s, sub, ws.Registries().sendMessageChannelMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

// The filter captures nothing and tests nothing, so each report handed to this connection is sent,
// whatever user or permissions the subscription holds.
asio::awaitable<void> ServeReport(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  auto shape = [](const entity::ReportWebsocket& report, const entity::Delivery& delivery) {
    Shaped out;
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, report);
    out.print = service::fmtx::Arg(report);
    return out;
  };
  // The registry has to stay the one recReportHandle feeds.
  co_await DeliveryLoop(s, sub, ws.Registries().sendReportMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

}  // namespace app::api
