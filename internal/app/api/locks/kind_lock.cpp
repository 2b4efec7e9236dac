// The "lock" kind: one lock session per connection. The connection's own
// task reads the client's commands (no reader task, no registry) and
// answers through the session's outbox, which other sessions' changes fill
// too (lock_outbox.h, lock_docs.h).
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/delivery/request_id.h"
#include "internal/app/api/delivery/session.h"
#include "internal/app/api/kinds/kinds.h"
#include "internal/app/api/lanes/token_batcher.h"
#include "internal/app/api/locks/lock_docs.h"
#include "internal/app/api/locks/lock_outbox.h"
#include "internal/app/api/websocket_service.h"
#include "internal/app/model/entity/doc_lock.h"
#include "internal/app/model/entity/websocket.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace app::api {

namespace {

namespace entity = app::model::entity;
namespace json = service::json;
namespace logger = service::logger;
using service::fmtx::Sprintf;

constexpr std::string_view kKeepAlive = "client send keeplive message!";

// What the branch takes from the connection.
struct LockCaller {
  std::string ProjectID;
  std::string UserID;
  std::string Query;  // the first command
};

// Every way out of a session, whatever the path (a refused frame, a failed
// read, an exception, the coroutine destroyed): the entry leaves the session
// map and, once the session has joined, its current document is released.
class SessionEnd {
 public:
  SessionEnd(DocLocks& locks, std::string project, std::string sessionId, LockOutbox& outbox)
      : locks_(locks), project_(std::move(project)), session_id_(std::move(sessionId)), outbox_(outbox) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() { End(); }

  void Joined() { joined_ = true; }

  void End() noexcept {
    if (ended_) return;
    ended_ = true;
    std::optional<WebsocketSessionInfo> entry = locks_.TakeSession(session_id_);
    if (joined_ && entry) {
      try {
        locks_.unlockDocByDocIdAndSessionId(project_, entry->DocId, session_id_);
      } catch (const std::exception&) {
        logger::Warnf("websocket断开是解锁失败:%s,%s,%s", project_, entry->DocId, session_id_);
      }
    }
    outbox_.Close();
  }

 private:
  DocLocks& locks_;
  std::string project_;
  std::string session_id_;
  LockOutbox& outbox_;
  bool joined_ = false;
  bool ended_ = false;
};

std::shared_ptr<const std::string> Shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

void SendError(LockOutbox& outbox, const std::string& name, const std::string& message) {
  outbox.Offer({Shared(ErrorFrame(400, name, message)), /*Error=*/true});
}

// A refused first command: written at once (the outbox has not started and
// nobody else writes to the connection yet); a failed write is an error.
asio::awaitable<void> RefuseFirst(Session& s, std::string name, std::string message) {
  std::string failure;
  try {
    co_await s.WriteText(ErrorFrame(400, name, message));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    logger::Errorf("发送Websocket错误消息失败:%s", Sprintf("发送Websocket报错消息失败:%s", failure));
  }
}

// What a later command asks, found on the worker pool: a command of the
// setting's size can take a good deal of decoding.
struct LockFrame {
  std::string Failure;  // the frame does not decode: the session ends
  entity::DocLockQueryWebsocket Cmd;
};

// What decoding a long frame took is handed back; a frame that does not
// decode is freed first.
LockFrame ExamineFrame(std::string& frame) {
  LockFrame out;
  std::string data;
  out.Failure = FrameData(frame, data);
  if (out.Failure.empty()) {
    try {
      json::Unmarshal(data, out.Cmd);
    } catch (const std::exception& e) {
      out.Failure = Sprintf("websocket请求参数解序列化失败:%s", std::string(e.what()));
    }
  }
  const std::size_t size = frame.size();
  data = std::string();
  if (!out.Failure.empty()) frame = std::string();
  HandBack(size);
  return out;
}

asio::awaitable<void> ServeDocLock(WebsocketService& ws, Session& s, LockCaller caller) {
  const std::shared_ptr<DocLocks> locks = ws.Locks();
  const std::string& project = caller.ProjectID;

  entity::DocLockQueryWebsocket first;
  std::string failure;
  try {
    co_await s.Blocking([&] { json::Unmarshal(caller.Query, first); });
  } catch (const std::exception& e) {
    failure = Sprintf("websocket请求参数解序列化失败:%s", std::string(e.what()));
  }
  if (!failure.empty()) {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("%s", failure);
    co_await RefuseFirst(s, "query", failure);
    co_return;
  }

  std::string sessionId;
  try {
    sessionId = NewRequestID();
  } catch (const std::exception& e) {
    failure = Sprintf("websocket生成唯一请求ID失败:%s", std::string(e.what()));
  }
  if (!failure.empty()) {
    logger::Warnf("%s", failure);
    co_await RefuseFirst(s, "query", failure);
    co_return;
  }

  auto outbox = std::make_shared<LockOutbox>(s.shared_from_this(), config::Count(ws.Options().Threads.LockQueue),
                                             sessionId, ws.Options().Delivery.BehindLimit);
  locks->AddSession(sessionId, {project, caller.UserID, first.DocId, outbox});
  SessionEnd end(*locks, project, sessionId, *outbox);

  if (first.DocId.empty() || first.Op != "query") {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("websocket请求参数不支持:%s", logger::Excerpt(first.Op));
    // Named, not a temporary of the co_await expression (see Session::Blocking).
    const std::string refusal = "websocket请求参数不支持:" + first.Op;
    co_await RefuseFirst(s, "query", refusal);
    co_return;
  }
  outbox->Start();
  locks->Join(project, first.DocId, sessionId);
  end.Joined();
  std::string current = first.DocId;

  // The lines a client can make this session repeat many times a second
  // (frames that end nothing): each once a second at most, with how many
  // were folded in.
  logger::RepeatedLog keep_alive_log(logger::Level::Info);
  logger::RepeatedLog refused_log(logger::Level::Warn);
  logger::RepeatedLog unsupported_log(logger::Level::Warn);

  const std::size_t limit = ws.Options().MaxQueryBytes;
  for (;;) {
    logger::Debugf("websocket等待接收用户指令");
    std::string frame;
    std::int64_t read_at = 0;
    std::string failure;
    bool oversized = false;
    try {
      frame = co_await s.ReadFrame(limit);
      read_at = TokenBatcher::Now();
    } catch (const std::length_error& e) {
      failure = Sprintf("获取发送过来的请求参数失败:%s", std::string(e.what()));
      oversized = true;
    } catch (const std::exception& e) {
      failure = Sprintf("获取发送过来的请求参数失败:%s", std::string(e.what()));
    }
    if (!failure.empty()) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("%s", failure);
      SendError(*outbox, "query", failure);
      // What the refused frame's first bytes took.
      if (oversized) HandBack(limit + 1);
      break;
    }
    // Every frame has the token checked, the keep-alive too, by the token
    // rounds (token_batcher.h: on the rounds' thread, under their deadline,
    // so no worker waits for the revocation store): a revoked token ends the
    // session and its lock at the client's next frame. A keep-alive waits
    // for no round: the answer that has come serves it (one begun after it,
    // else the latest), and it asks for a round that covers it. A command
    // waits for a round begun after it came, at most one round deadline.
    // A token that could not be checked ends nothing: a keep-alive passes,
    // and a command is refused, to be sent again.
    const bool keep_alive = frame == kKeepAlive;
    std::optional<service::errors::Error> answer;
    if (keep_alive) {
      answer = s.TokenAnswerLatest(read_at);
    } else {
      answer = co_await s.TokenAnswerUntil(read_at, read_at + std::chrono::nanoseconds(TokenBatcher::kDeadline).count());
      if (!answer) break;  // the stop signal: the connection is gone
    }
    const service::errors::Error refused = answer ? *answer : service::errors::Error();
    if (refused && !TokenBatcher::Unchecked(refused)) {
      SendError(*outbox, "user", Sprintf("获取当前用户ID失败:%s", std::string(refused->what())));
      break;
    }
    if (keep_alive) {
      keep_alive_log.Logf("文档锁接收心跳,项目:%s,用户:%s", project, caller.UserID);
      continue;
    }
    LockFrame got = co_await s.Blocking([&] { return ExamineFrame(frame); });
    if (!got.Failure.empty()) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("%s", logger::Excerpt(got.Failure));
      SendError(*outbox, "query", got.Failure);
      break;
    }
    const entity::DocLockQueryWebsocket& cmd = got.Cmd;
    const bool known = cmd.Op == "lock" || cmd.Op == "unlock" || (cmd.Op == "query" && !cmd.DocId.empty());
    if (refused && known) {
      const std::string refusal =
          Sprintf("当前用户的令牌未能及时检查,指令未执行,请重试:%s", std::string(refused->what()));
      refused_log.Logf("%s", refusal);
      SendError(*outbox, cmd.Op, refusal);
      continue;
    }

    if (cmd.Op == "lock" || cmd.Op == "unlock") {
      const std::string refusal = cmd.Op == "lock" ? locks->Lock(project, cmd.DocId, sessionId)
                                                   : locks->Unlock(project, cmd.DocId, sessionId);
      if (!refusal.empty()) SendError(*outbox, cmd.Op, refusal);
    } else if (cmd.Op == "query" && !cmd.DocId.empty()) {
      if (!current.empty() && current != cmd.DocId) {
        try {
          locks->unlockDocByDocIdAndSessionId(project, current, sessionId);
        } catch (const std::exception& e) {
          logger::Errorf("当前用户有锁定的文档, 先解锁文档失败:%s", std::string(e.what()));
        }
      }
      current = cmd.DocId;
      locks->SetDocId(sessionId, current);
      locks->Join(project, current, sessionId);
    } else {
      // An empty document id is refused like the first command's: it would
      // join a state that nothing releases.
      unsupported_log.Logf("websocket请求参数不支持:%s", logger::Excerpt(frame));
      SendError(*outbox, "query", "websocket请求参数不支持:" + cmd.Op);
    }
  }
  end.End();
  co_await outbox->Drain();
}

}  // namespace

asio::awaitable<void> ServeLock(WebsocketService& ws, Session& s, Subscription& sub, const Kind& kind) {
  // The kind's row tells its connections' tokens from those of registries.
  s.WatchToken(&kind, sub);
  LockCaller caller{sub.ProjectID, sub.UserID, sub.Query};
  co_await ServeDocLock(ws, s, std::move(caller));
}

}  // namespace app::api
