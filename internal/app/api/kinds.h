// The subscription kinds of the endpoint: one branch each, entered after the
// common checks, and the table that dispatches on the kind's name.
//
// Threads: a branch is a coroutine on the session's strand (session.h).
#pragma once

#include <string_view>

#include "internal/app/api/session.h"

namespace app::api {

class WebsocketService;

// Entered with the session's values set and its reader started; returns when
// the connection's handling ends (the caller then closes the connection).
using KindBranch = asio::awaitable<void> (*)(WebsocketService& ws, Session& s);

// The branch of a kind, matched exactly (case included); null for a kind not
// served (the endpoint then answers "请求参数中订阅类型的值不正确").
KindBranch FindKind(std::string_view kind);

// Whether the kind reads its query (URL parameter, else the first frame).
bool KindTakesQuery(std::string_view kind);

asio::awaitable<void> ServeMessage(WebsocketService& ws, Session& s);
asio::awaitable<void> ServeReport(WebsocketService& ws, Session& s);
asio::awaitable<void> ServeSystemVariable(WebsocketService& ws, Session& s);
asio::awaitable<void> ServeComputeRecord(WebsocketService& ws, Session& s);
asio::awaitable<void> ServeHistoryComputed(WebsocketService& ws, Session& s);
asio::awaitable<void> ServeLogs(WebsocketService& ws, Session& s);

}  // namespace app::api
