// The "computerecord" and "historycomputed" kinds: the progress of the
// platform's computations. Neither filters by the user's permissions.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/compute.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;

namespace {

// What every subscriber gets of an event: its progress rounded, the shared
// event as offered.
entity::HistoryComputedMessageWebsocket Rounded(const entity::HistoryComputedMessageWebsocket& event) {
  entity::HistoryComputedMessageWebsocket out = event;
  out.Progress = FormatFloatTwoDigit(event.Progress);
  return out;
}
struct RoundedData {
  void operator()(std::string& out, const entity::HistoryComputedMessageWebsocket& event) const {
    json::AppendMarshal(out, Rounded(event));
  }
};
// The success line's value (%+v), made only when it is printed.
struct RoundedPrint {
  const entity::HistoryComputedMessageWebsocket* Event = nullptr;
  std::string String() const { return service::fmtx::Sprintf("%+v", Rounded(*Event)); }
};

}  // namespace

void WebsocketService::recComputeReocrdHandle(int l, const std::vector<std::string>& topicNameList,
                                              const std::string& payload) {
  (void)l;
  auto event = ComputeRecordEvent(topicNameList, payload);
  if (!event) return;
  FanoutDecoded(registries_->sendComputeRecordMap, topicNameList[1], std::move(*event), topicNameList, payload,
                MarshalData{});
}

void WebsocketService::recHistoryComputedHandle(int l, const std::vector<std::string>& topicNameList,
                                                const std::string& payload) {
  (void)l;
  auto event = HistoryComputedEvent(topicNameList, payload);
  if (!event) return;
  FanoutDecoded(registries_->sendHistoryComputedMap, topicNameList[1], std::move(*event), topicNameList, payload,
                RoundedData{});
}

asio::awaitable<void> ServeComputeRecord(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  entity::ComputeRecordMessageWebsocket query;
  if (auto refusal = co_await s.Blocking([&] { return DecodeComputeRecordQuery(sub.Query, query); })) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", refusal->Warning);
    co_await s.WebsocketErrorResponse(400, refusal->Name, refusal->Message);
    co_return;
  }
  // A named function, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto shape = [project = std::move(query.ProjectID)](const entity::ComputeRecordMessageWebsocket& event,
                                                       const entity::Delivery& delivery) {
    Shaped out;
    if (event.ProjectID != project) return out;
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, event);
    out.print = service::fmtx::Arg(event);
    return out;
  };
  co_await DeliveryLoop(s, sub, ws.Registries().sendComputeRecordMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

asio::awaitable<void> ServeHistoryComputed(WebsocketService& ws, Session& s, Subscription& sub,
                                           const Kind& kind) {
  std::set<std::string> wanted;
  if (auto refusal = co_await s.Blocking([&] { return DecodeHistoryComputedQuery(sub.Query, wanted); })) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", refusal->Warning);
    co_await s.WebsocketErrorResponse(400, refusal->Name, refusal->Message);
    co_return;
  }
  // A named function, not a temporary in the co_await expression: g++ 12
  // destroys such temporaries twice.
  // The success line's value of the value being written (the loop uses one
  // at a time).
  auto print = std::make_shared<RoundedPrint>();
  auto shape = [wanted = std::move(wanted), print](const entity::HistoryComputedMessageWebsocket& event,
                                                   const entity::Delivery& delivery) {
    Shaped out;
    if (wanted.count(HistoryComputedKey(event)) == 0) return out;
    out.verdict = Verdict::kSend;
    out.frame = SharedDataFrame(delivery, event, RoundedData{});
    print->Event = &event;
    out.print = service::fmtx::Arg(*print);
    return out;
  };
  co_await DeliveryLoop(s, sub, ws.Registries().sendHistoryComputedMap, ws.Limits(kind), kind.Texts, std::move(shape));
}

}  // namespace app::api
