// The subscription kinds: one row each, which subscribing (the queue topic
// and its handler) and serving (the endpoint's branch) both read. Adding a
// kind is one row here, its handler and its branch.
//
// Threads: the table is constant. A branch is a coroutine on the session's
// strand (session.h); a handler runs on the service's handler pool.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/app/api/delivery/delivery_loop.h"
#include "internal/app/api/websocket_service.h"

namespace app::api {

struct Kind;

// Entered with the connection's subscription filled in (it outlives the
// branch) and the session's reader started (unless the kind reads the
// client's frames itself); returns when the connection's handling ends (the
// caller then closes the connection). The branch may release what only its
// start needs (the query text, the permissions): the subscription lives as
// long as the connection.
using KindBranch = asio::awaitable<void> (*)(WebsocketService& ws, Session& s, Subscription& sub,
                                             const Kind& kind);

struct Kind {
  // The subscription type, which is also the first part of its queue topic.
  std::string_view Name;
  // The topic's split count; 0: nothing is subscribed for the row.
  int SplitN = 0;
  // The topic's handler (set with SplitN).
  WebsocketService::HandlerFn Handler = nullptr;
  // The endpoint's branch; null: the endpoint does not serve the kind (it
  // answers "请求参数中订阅类型的值不正确").
  KindBranch Branch = nullptr;
  // Reads its query (URL parameter, else the first frame).
  bool TakesQuery = true;
  // Looks up whether the user is an administrator and, if not, the user's
  // data permissions; logs the subscription ("收到订阅消息").
  bool UsesPermissions = true;
  // The branch reads the client's frames itself: no reader task is started.
  bool ReadsFrames = false;
  // The capacity of a connection's delivery queue, and the loop's log texts.
  std::size_t Capacity = 0;
  KindTexts Texts{};
  // The kind's registry in the service; null for a kind without one.
  app::model::entity::ChannelMapBase* (*Registry)(WebsocketService& ws) = nullptr;
};

// Every row, in subscription order.
std::span<const Kind> Kinds();

// The row of a kind the endpoint serves, matched exactly (case included);
// null for any other.
const Kind* FindKind(std::string_view kind);

asio::awaitable<void> ServeMessage(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeReport(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeSystemVariable(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeComputeRecord(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeHistoryComputed(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeData(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeNodeData(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeLogs(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeWarning(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);
asio::awaitable<void> ServeLock(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind);

}  // namespace app::api
