/*
 * Passes frames from many threads to one connection through a bounded queue. Offer puts a frame
 * in, and the Writer coroutine takes it out on the session's strand and writes it. A client that
 * falls behind is cut: the queue closes at once and the session's close is posted to the strand.
 * Drain closes the queue and waits for Writer to finish.
 */
#include "internal/app/api/locks/lock_outbox.h"

#include <exception>
#include <utility>

#include "internal/app/api/delivery/session.h"
#include "service/fmtx/fmtx.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace app::api {

namespace logger = service::logger;
using service::fmtx::Sprintf;

// Holds the session weakly, so an outbox still referenced elsewhere does not keep its connection
// alive. A capacity of 0 is raised to 1.
LockOutbox::LockOutbox(const std::shared_ptr<Session>& session, std::size_t capacity, std::string sessionId,
                       std::chrono::milliseconds behind_limit)
    : session_(session),
      strand_(session->Strand()),
      session_id_(std::move(sessionId)),
      behind_limit_(behind_limit),
      queue_(capacity == 0 ? 1 : capacity),
      wake_(strand_),
      done_wait_(strand_) {}

void LockOutbox::Start() {
  if (started_) return;
  auto session = session_.lock();
  if (!session) return;
  // Set only once a writer is certain to run, because Drain waits for that writer whenever this is
  // true.
  started_ = true;
  std::shared_ptr<LockOutbox> self = shared_from_this();
  asio::co_spawn(strand_, Writer(self, session), asio::detached);
}

namespace {

std::int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void LockOutbox::Cut(const std::string& why) {
  static logger::RepeatedLog repeated(logger::Level::Warn);
  repeated.Logf("%s", why);
  queue_.Close();
  asio::post(strand_, [weak = session_] {
    if (auto s = weak.lock()) s->Close();
  });
}

// Measures the write in progress first: with a limit of 5000 ms, a write begun 6 s ago cuts the
// connection even if the queue has room.
bool LockOutbox::Offer(Frame frame) {
  frame.Queued = std::chrono::steady_clock::now();
  const std::int64_t since = writing_since_.load();
  if (since != 0 && SteadyNs(frame.Queued) - since > std::chrono::nanoseconds(behind_limit_).count()) {
    if (!queue_.Closed()) Cut(Sprintf("文档锁会话跟不上,断开连接:%s", session_id_));
    return false;
  }
  if (queue_.TryOffer(std::move(frame))) return true;
  // TryOffer also fails on a closed queue; that is a plain refusal and needs no second cut.
  if (!queue_.Closed()) Cut(Sprintf("文档锁会话的发送队列已满(%d条),断开连接:%s", queue_.Capacity(), session_id_));
  return false;
}

void LockOutbox::Close() { queue_.Close(); }

asio::awaitable<void> LockOutbox::Drain() {
  queue_.Close();
  if (!started_) co_return;
  // The timer never expires by itself; Writer's cancel ends the wait. Testing done_ first covers a
  // writer that finished before Drain was called.
  while (!done_) {
    done_wait_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await done_wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The two pointer parameters live in the coroutine's frame and keep outbox and session alive until
// it ends. The notify callback holds the outbox weakly, as the queue it is handed to belongs to
// that outbox.
asio::awaitable<void> LockOutbox::Writer(std::shared_ptr<LockOutbox> self, std::shared_ptr<Session> session) {
  std::weak_ptr<LockOutbox> weak = self;
  auto notify = [weak, strand = strand_] {
    asio::post(strand, [weak] {
      if (auto me = weak.lock()) {
        me->wake_pending_ = true;
        me->wake_.cancel();
      }
    });
  };
  bool broken = false;
  for (;;) {
    wake_pending_ = false;
    std::optional<Frame> frame = queue_.TakeOrNotify(notify);
    if (frame) {
      if (broken) continue;  // the connection failed: what is left is dropped
      const auto now = std::chrono::steady_clock::now();
      if (now - frame->Queued > behind_limit_) {
        logger::Warnf("文档锁会话跟不上,断开连接:%s", session_id_);
        // The loop goes on after a failure, taking and dropping frames until the queue is closed.
        broken = true;
        session->Close();
        continue;
      }
      std::string failure;
      writing_since_ = SteadyNs(now);
      try {
        co_await session->WriteShared(*frame->Text);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // Cleared after success and failure alike, or Offer would take a finished write for a
      // stalled one.
      writing_since_ = 0;
      if (!failure.empty()) {
        broken = true;
        if (frame->Error) {
          logger::Warnf("发送Websocket错误消息失败:%s", Sprintf("发送Websocket报错消息失败:%s", failure));
        } else {
          logger::Debugf("发送Websocket数据消息失败,连接已断开:%s", Sprintf("发送Websocket正常响应消息失败:%s", failure));
        }
        session->Close();
      }
      continue;
    }
    // Tested only after a take found nothing, so frames queued before the close are still handled.
    if (queue_.Closed()) break;
    if (!wake_pending_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  done_ = true;
  done_wait_.cancel();
}

}  // namespace app::api
