// The websocket endpoint: the upgrade, the checks in their fixed order, the
// "time" kind and the dispatch to the kind's branch.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <string>

#include "apiclient/client.h"
#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/delivery/request_id.h"
#include "internal/app/api/delivery/session.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/lanes/call_lanes.h"
#include "internal/app/api/lanes/token_batcher.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/websocket.h"
#include "service/errors/errors.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"
#include "service/pkg/auth/auther.h"
#include "service/web/engine/request_context.h"
#include "service/web/ginx/ginx.h"
#include "service/web/middleware/origin.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;
namespace engine = service::web::engine;
using service::fmtx::Sprintf;

namespace {

constexpr auto kTimeEvery = std::chrono::seconds(10);

// A new subscription's checks on Redis (its token, its permissions) are
// bounded as a token round is, and run on the service's lane of checks: a
// frozen Redis answers a new client within about a second and holds no
// worker of the HTTP server.
constexpr std::chrono::milliseconds kCheckTimeout = TokenBatcher::kDeadline;

bool OriginAllowed(const WebsocketOptions& o, const std::string& origin) {
  return origin.empty() || !o.CORSEnable || service::web::middleware::OriginListed(o.AllowOrigins, origin);
}

struct Request {
  std::string kind;
  std::string query;
  std::string project;
  std::string token;   // the "token" parameter as sent
  std::string bearer;  // what GetToken makes of it: "" without the "Bearer " prefix
};

asio::awaitable<void> ServeTime(Session& s) {
  s.StartReader();
  for (;;) {
    if (s.Stopped()) {
      logger::Debugf("stop time 的请求的发送消息协程退出");
      co_return;
    }
    std::string failure;
    try {
      co_await s.WriteText(TimeFrame(NowMillis()));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      logger::Errorf("发送时间数据错误,%s", failure);
      co_return;
    }
    co_await s.SleepFor(kTimeEvery);
  }
}

// The query frame of a kind that takes one and has none in the URL, read up
// to the setting's size: a longer one is refused (its bytes beyond the size
// are dropped as they come). Empty optional after an error frame.
asio::awaitable<std::optional<std::string>> ReadQueryFrame(Session& s, std::size_t limit) {
  std::string failure;
  try {
    co_return co_await s.ReadFrame(limit);
  } catch (const std::exception& e) {
    failure = Sprintf("获取发送过来的请求参数失败:%s", std::string(e.what()));
  }
  static logger::RepeatedLog repeated(logger::Level::Warn);
  repeated.Logf("%s", failure);
  co_await s.WebsocketErrorResponse(400, "query", failure);
  co_return std::nullopt;
}

// The first frame's "data" as JSON text, decoded on the worker pool rather
// than on the connection's I/O thread. The frame is freed before any error
// frame is written. Empty optional after an error frame.
asio::awaitable<std::optional<std::string>> DecodeQueryFrame(Session& s, std::string frame) {
  std::string query;
  const std::string failure = co_await s.Blocking([&] {
    std::string fault = FrameData(frame, query);
    const std::size_t size = frame.size();
    frame = std::string();
    if (!fault.empty()) HandBack(size);
    return fault;
  });
  if (!failure.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", failure);
    co_await s.WebsocketErrorResponse(400, "query", failure);
    co_return std::nullopt;
  }
  co_return query;
}

// The token type the platform binds to one project ("project"; the other
// type, "quelt", is the tenant-management token, which the HTTP token
// middleware exchanges for a token of the requested project).
constexpr const char* kProjectTokenType = "project";

// A kind not served gets the common checks before its refusal.
constexpr Kind kUnserved{};

// Everything between the upgrade and the kind's branch: fills `sub` and
// returns the kind to serve (kUnserved for a kind not served), or null once
// the connection is done ("time" included). Its own coroutine so that the
// frame of the checks (a good kilobyte) is gone while the branch runs.
asio::awaitable<const Kind*> Check(WebsocketService& ws, Session& s, Request req, Subscription& sub) {
  const WebsocketOptions& opts = ws.Options();
  sub.SubType = req.kind;
  sub.ProjectID = std::move(req.project);
  if (req.kind.empty()) {
    co_await s.WebsocketErrorResponse(400, "subType", "websocket请求未指定订阅类型");
    co_return nullptr;
  }
  if (req.kind == "time") {
    co_await ServeTime(s);
    co_return nullptr;
  }
  if (req.token.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("websocket请求未包含token");
    co_await s.WebsocketErrorResponse(400, "token", "websocket请求未包含token");
    co_return nullptr;
  }
  const Kind* served = FindKind(req.kind);
  const Kind& kind = served != nullptr ? *served : kUnserved;

  // The query frame is read before the token is parsed (a client that sent
  // its query and is refused still reads its error frame) and decoded after
  // it: a client without a valid token costs no decoding.
  std::optional<std::string> frame;
  if (kind.TakesQuery && req.query.empty()) {
    frame = co_await ReadQueryFrame(s, opts.MaxQueryBytes);
    if (!frame) co_return nullptr;
  }

  std::string failure;
  sub.BearerToken = std::move(req.bearer);
  service::pkg::auth::TokenUser user;
  try {
    // Bounded from here, the wait for the lane included.
    user = co_await s.OnLane(ws.Checks(), sub.ProjectID, kCheckTimeout, [&](const service::context::Context& ctx) {
      return ws.Auth.ParseUserID(ctx, sub.BearerToken);
    });
  } catch (const std::exception& e) {
    failure = Sprintf("获取当前用户ID失败:%s", std::string(e.what()));
  }
  if (!failure.empty()) {
    co_await s.WebsocketErrorResponse(400, "user", failure);
    co_return nullptr;
  }
  // A project token reads its own project only.
  if (user.Custom.TokenType == kProjectTokenType && user.ProjectID != sub.ProjectID) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("websocket请求的token不属于项目%s", logger::Excerpt(sub.ProjectID));
    co_await s.WebsocketErrorResponse(400, "token", "websocket请求的token不属于请求的项目");
    co_return nullptr;
  }
  sub.UserID = std::move(user.UserID);

  if (frame) {
    std::optional<std::string> query = co_await DecodeQueryFrame(s, std::move(*frame));
    if (!query) co_return nullptr;
    sub.Query = std::move(*query);
  } else if (kind.TakesQuery) {
    sub.Query = std::move(req.query);
  }

  try {
    sub.RequestID = NewRequestID();
  } catch (const std::exception& e) {
    failure = Sprintf("websocket生成唯一请求ID失败:%s", std::string(e.what()));
  }
  if (!failure.empty()) {
    logger::Warnf("%s", failure);
    co_await s.WebsocketErrorResponse(400, "query", failure);
    co_return nullptr;
  }

  if (kind.UsesPermissions) {
    entity::WebsocketReceiveMsg msg;
    msg.ID = sub.RequestID;
    msg.SubType = req.kind;
    msg.Filter = sub.Query;
    logger::Debugf("收到订阅消息:%+v", msg);
  }

  if (kind.UsesPermissions) {
    const std::string root = opts.RootUserName ? opts.RootUserName() : std::string();
    if (!root.empty() && sub.UserID == root) {
      sub.IsSuper = true;
    } else {
      try {
        // A call's deadline from the hand-in, the wait for a lane thread
        // included: a platform that hangs answers the burst at its deadline.
        sub.IsSuper = co_await s.OnLane(
            ws.PlatformChecks(), sub.ProjectID, kCallTimeout, [&](const service::context::Context& ctx) {
              if (!opts.AdminCheck) throw std::runtime_error("AdminRoleCheck: the platform API client has none");
              json::Value result = json::Value::object();
              // The parameter without its "Bearer " prefix: one without it got
              // no user above.
              opts.AdminCheck->AdminRoleCheck(ctx, sub.ProjectID, sub.BearerToken, result);
              auto it = result.find("data");
              return it != result.end() && it->is_boolean() && it->get<bool>();
            });
      } catch (const std::exception& e) {
        failure = Sprintf("获取当前用户登录信息失败:%s", std::string(e.what()));
      }
      if (!failure.empty()) {
        // The connection goes on, as a user who is no administrator.
        co_await s.WebsocketErrorResponse(400, "user", failure);
        failure.clear();
      }
    }

    if (!sub.IsSuper) {
      bool ok = true;
      try {
        sub.Permissions =
            co_await s.OnLane(ws.Checks(), sub.ProjectID, kCheckTimeout, [&](const service::context::Context& ctx) {
              return opts.GetFilterIDs(ctx, ws.RedisDB, sub.ProjectID, sub.UserID);
            });
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) {
        static logger::RepeatedLog repeated(logger::Level::Warn);
        repeated.Logf("用户权限信息中资产编号字段不存在或类型错误");
        co_await s.WebsocketErrorResponse(400, "id", "用户权限信息中资产编号字段不存在或类型错误");
        co_return nullptr;
      }
    }
  }

  co_return &kind;
}

// `registries` keeps the service's registries alive while the connection
// may still use them.
asio::awaitable<void> Run(WebsocketService& ws, std::shared_ptr<Session> session, Request req,
                          std::shared_ptr<const void> registries) {
  (void)registries;
  Session& s = *session;
  try {
    Subscription sub;
    const Kind* kind = co_await Check(ws, s, std::move(req), sub);
    if (kind == &kUnserved) {
      s.StartReader();
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("请求参数中订阅类型的值不正确");
      co_await s.WebsocketErrorResponse(400, "query", "请求参数中订阅类型的值不正确");
      logger::Debugf("websocket连接断开");
    } else if (kind != nullptr) {
      if (!kind->ReadsFrames) s.StartReader();
      co_await kind->Branch(ws, s, sub, *kind);
    }
  } catch (const std::exception& e) {
    logger::Errorf("websocket连接处理失败:%s", std::string(e.what()));
  }
  // Every way out: what was written leaves (an error frame last of all), the
  // context is cancelled, then the connection closed.
  co_await session->Flush();
  session->Close();
}

}  // namespace

void WebsocketService::ReceiveDataWs(engine::RequestContext& c) {
  Request req;
  req.kind = c.Param("type");
  req.query = c.Query("query");
  req.project = c.Query("x-request-project");
  if (req.project.empty()) req.project = "default";
  req.token = c.Query("token");
  // The token parameter stands in for the Authorization header, so only a
  // "Bearer " one yields a token. The project is the URL parameter only: a
  // header of that name (which GetProjectID would prefer) is not read.
  c.SetRequestHeader("Authorization", req.token);
  req.bearer = service::web::ginx::GetToken(c);

  if (c.IsWebsocket() && !OriginAllowed(options_, c.GetHeader("Origin"))) {
    service::web::ginx::ResError(c, service::errors::New("websocket: request origin not allowed"), 403);
    return;
  }
  const bool upgraded = c.Upgrade([this, req](std::shared_ptr<engine::WebsocketConn> conn) {
    if (options_.UnsentBytes > 0) {
      const int fd = boost::beast::get_lowest_layer(conn->Stream).socket().native_handle();
      ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &options_.UnsentBytes, sizeof options_.UnsentBytes);
    }
    auto session = std::make_shared<Session>(conn, tokens_, options_.WriteTimeout);
    asio::co_spawn(session->Strand(), Run(*this, session, req, registries_), asio::detached);
  });
  if (!upgraded) {
    service::web::ginx::ResError(c, service::errors::New("websocket: the client is not using the websocket protocol: "
                                                         "'upgrade' token not found in 'Connection' header"));
  }
}

}  // namespace app::api
