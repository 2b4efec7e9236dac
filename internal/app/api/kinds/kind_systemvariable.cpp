// The "systemvariable" kind: every change of the project's system variables,
// unfiltered. It takes no query and ignores the user's permissions.
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/websocket_service.h"
#include "service/json/json.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;

void WebsocketService::recSystemVariableHandle(int l, const std::vector<std::string>& topicNameList,
                                               const std::string& payload) {
  (void)l;
  std::optional<json::Value> event = SystemVariableEvent(topicNameList, payload);
  if (!event) return;
  FanoutDecoded(registries_->sendSystemVariableChannelMap, topicNameList[1], std::move(*event), topicNameList, payload,
                MarshalData{});
}

asio::awaitable<void> ServeSystemVariable(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  // A named function, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto shape = [](const json::Value& object, const entity::Delivery& delivery) {
    Shaped out;
    if (!(object.is_object() || object.is_null())) {
      out.verdict = Verdict::kWrongType;
      return out;
    }
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, object);
    out.print = service::fmtx::Arg(object);
    return out;
  };
  co_await DeliveryLoop(s, sub, ws.Registries().sendSystemVariableChannelMap, ws.Limits(kind), kind.Texts,
                        std::move(shape));
}

}  // namespace app::api
