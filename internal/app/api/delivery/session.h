// One websocket connection of the subscription protocol. Heavy (Asio,
// Beast): include it only where a kind's branch is written.
//
// Threads: a Session lives on its connection's strand (the stream's
// executor). Its connection task (a coroutine) and its reader task (a chain
// of read handlers, no coroutine) run there and are the only code that
// touches the stream and the session's state; the connection task is the
// stream's only writer, the reader task its only reader (the connection task
// reads the first frame before the reader starts). Blocking calls hop to the
// server's worker pool with Blocking(), the set-up's checks that wait on
// Redis or the platform to a lane of checks with OnLane(), and resume on the
// strand; a token check waits for its round (token_batcher.h) the same way.
// A delivery queue is filled by fan-out threads, which only hand a wake-up
// to the batch of the connection's I/O context; that context's one thread
// resumes the waiting delivery loop. They never touch the stream.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/model/entity/channel_map.h"
#include "internal/app/model/entity/websocket.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/fmtx/fmtx.h"
#include "service/net/asio.h"
#include "service/web/engine/check_lane.h"
#include "service/web/engine/text_pieces.h"
#include "service/web/engine/websocket_conn.h"

namespace app::api {

class TokenBatcher;
class TokenState;

namespace asio = boost::asio;

// What a connection subscribed with. The endpoint fills it before the kind's
// branch starts and hands it to the branch read-only.
struct Subscription {
  std::string SubType;
  std::string ProjectID;  // "default" when the request named none
  std::string UserID;
  std::string RequestID;
  std::string Query;        // the query text ("" for kinds without one)
  std::string BearerToken;  // the token with "Bearer " removed; "" when it lacked the prefix
  bool IsSuper = false;
  std::vector<app::model::entity::FilterTableAndData> Permissions;  // empty for administrators
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // tokens answers the per-frame token checks. write_timeout bounds every
  // frame written: a frame not written within it ends the connection as a
  // broken one.
  Session(std::shared_ptr<service::web::engine::WebsocketConn> conn, std::shared_ptr<TokenBatcher> tokens,
          std::chrono::milliseconds write_timeout);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Cancelled when the connection's handling ends; every call made for the
  // connection runs under it.
  service::context::Context Ctx;

  // ---- frames
  // Coroutine parameters are taken by value: a temporary bound to a reference
  // parameter of a coroutine call is not safe with g++ 12.
  // Writes one text frame within the write bound; throws
  // boost::system::system_error on failure (the bound's expiry included,
  // which also closes the connection).
  asio::awaitable<void> WriteText(std::string text);
  // The same for a text that outlives the write (a delivery's shared frame).
  asio::awaitable<void> WriteShared(const std::string& text);
  // The frame taken without waiting when the layer has room: true; false when
  // it was taken but the layer is full (co_await WaitRoom() before the next).
  // Throws as WriteShared.
  bool WriteNow(const std::string& text);
  // The same for a text shared with other connections (written from its
  // bytes, never copied while it waits).
  bool WriteNow(const service::web::engine::SharedText& text);
  // The same for a text of pieces (its large shared texts never copied).
  bool WriteNow(const service::web::engine::TextPieces& text);
  asio::awaitable<void> WaitRoom();
  // A delivery's whole frame ({"code":200,"data":...}): WriteNow and WaitRoom
  // whose failures throw "发送Websocket正常响应消息失败:%s".
  bool ResponseFrameNow(const std::string& frame);
  bool ResponseFrameNow(const service::web::engine::SharedText& frame);
  bool ResponseFrameNow(const service::web::engine::TextPieces& frame);
  asio::awaitable<void> ResponseRoom();
  // {"code":code,"error":name,"message":message}. A failed write is logged
  // ("发送Websocket错误消息失败:%s") and reported as false; never throws.
  asio::awaitable<bool> WebsocketErrorResponse(int code, std::string name, std::string message);
  // The next client frame (before the reader task starts only). Throws
  // boost::system::system_error on a read failure. With a limit, a frame of
  // more bytes throws std::length_error ("websocket请求参数超过%d字节"),
  // having kept no more than limit + 1 bytes of it (the rest is read and
  // dropped); 0: the stream's own limit.
  asio::awaitable<std::string> ReadFrame(std::size_t limit = 0);

  // ---- the stop signal
  // Starts the reader task: it reads and discards frames and fires the stop
  // signal when a read fails.
  void StartReader();
  bool Stopped() const { return stopped_; }
  // Waits up to `d`, less when the stop signal fires.
  asio::awaitable<void> SleepFor(std::chrono::milliseconds d);
  // The next value of the queue without a coroutine of its own, for a loop
  // that takes one value per round: kValue (in `out`), or kEnd once the stop
  // signal has fired (checked first: values waiting are then left in the
  // queue) or the queue is closed, or kWait (`found_before_wait` then false):
  // co_await WaitWake(), then ask again. Start with found_before_wait =
  // Stopped(); it tells whether the stop was found before waiting (true) or
  // ended the wait.
  enum class Take { kValue, kEnd, kWait };
  Take TakeNow(app::model::entity::DeliveryQueue& q, std::optional<app::model::entity::DeliveryValue>& out,
               bool& found_before_wait);
  // Until the queue's news or the stop signal (after a kWait).
  asio::awaitable<void> WaitWake();
  // Resumes after the handlers queued on the connection's I/O thread so far:
  // a loop with a backlog lets the thread's other connections have a turn.
  asio::awaitable<void> Yield();

  // ---- calls
  // The answer about the subscription's token (WatchToken) from a round begun
  // at or after `since` (steady clock, ns), and for a valid one at or after
  // `fresh` too: null for a valid token, else what ParseUserID would throw
  // (TokenBatcher::Unchecked: it could not be checked). TokenAnswerNow: the
  // answer when one has come. TokenAnswer: the same, waiting on the strand
  // for the round that covers it (asked for only when none is coming; at
  // most about two round deadlines); none when the stop signal fired first.
  // The wake-ups of one round reach the sessions of an I/O context in one
  // batch, as a fan-out's do.
  std::optional<service::errors::Error> TokenAnswerNow(std::int64_t since, std::int64_t fresh = INT64_MIN);
  asio::awaitable<std::optional<service::errors::Error>> TokenAnswer(std::int64_t since,
                                                                     std::int64_t fresh = INT64_MIN);
  // TokenAnswer, waiting no later than `until` (TokenBatcher::Now's clock):
  // then TokenBatcher::Late(); none only when the stop signal fired first.
  asio::awaitable<std::optional<service::errors::Error>> TokenAnswerUntil(std::int64_t since, std::int64_t until);
  // Without waiting: the answer from a round begun at or after `since` when
  // one has come, else the latest answer (none before the first), and a
  // round is asked for to cover `since` unless one that does is coming.
  std::optional<service::errors::Error> TokenAnswerLatest(std::int64_t since);
  // The `fresh` of a frame to be written now (TokenBatcher::FreshSince).
  std::int64_t TokenFresh() const;
  // TokenAnswerNow, or none after arranging a wake-up (co_await WaitWake(),
  // then ask again) for when the round that covers the frame has answered.
  std::optional<service::errors::Error> TokenAnswerOrWake(std::int64_t since, std::int64_t fresh);
  // A frame left unwritten since its token could not be checked in time
  // (counted and logged by the TokenBatcher).
  void DropUnchecked();
  // Lets the fan-outs of `group` (a registry) check the subscription's token
  // (under its project) for the connection from now on.
  void WatchToken(const void* group, const Subscription& sub);
  // Runs f on the worker pool and resumes on the strand with its result or
  // its exception.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> Blocking(F f);

  // Runs f(ctx) on `lane` in the project's share, ctx ending `timeout` from
  // now (check_lane.h), and resumes on the strand with its result or its
  // exception: a check that waits on a store holds no worker of the pool
  // meanwhile.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, const service::context::Context&>> OnLane(
      service::web::engine::CheckLane& lane, const std::string& project, std::chrono::milliseconds timeout, F f);

  // Waits until the frames written so far have left for the client, within
  // the write bound; never throws.
  asio::awaitable<void> Flush();
  // Cancels Ctx and closes the network connection (no close frame). Safe to
  // call more than once.
  void Close();

  asio::any_io_executor Strand() const { return strand_; }
  service::web::engine::WebsocketConn& Conn() { return *conn_; }

 private:
  // The stream's write-behind layer; throws as WriteNow when it cannot be written.
  service::web::engine::WebsocketStream::next_layer_type& WritableLayer();
  void Wake();
  // Resumes the loop waiting in WaitWake, if one is (on the strand): at once
  // from a plain handler, else through a handler of its own.
  void ResumeWaiter(bool at_once);
  void CloseSocket();
  // Arms the write bound's timer unless it is armed: one timer per
  // connection, re-armed only when it fires during a write.
  void GuardWrite();
  void OnWriteGuard(const boost::system::error_code& ec);
  // Waits, within the write bound, for room in the stream's write-behind
  // layer or (until_empty) for it to have sent everything; the error of the
  // layer, or timed_out when the bound ended it.
  asio::awaitable<boost::system::error_code> WaitOnLayer(bool until_empty);
  // The reader task: one read after the other, each holding the session.
  void ReadMore(std::shared_ptr<Session> self);
  void ReaderEnded(const boost::system::error_code& ec);
  // The one way off the strand and back: runs start(done) and resumes on the
  // strand once done(error) was called, from any thread; rethrows error.
  // The strand counts as busy (tracked work) until then.
  using Done = std::function<void(std::exception_ptr)>;
  asio::awaitable<void> Resume(std::function<void(Done)> start);
  // Runs f; what it threw, or null.
  template <class F>
  static std::exception_ptr Run(F& f) {
    try {
      f();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  std::shared_ptr<service::web::engine::WebsocketConn> conn_;
  std::shared_ptr<TokenBatcher> tokens_;
  std::chrono::milliseconds write_timeout_;
  asio::any_io_executor strand_;
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  std::optional<IoStrand> typed_strand_;  // strand_'s target, when it is one
  // The wake-ups of the sessions of one I/O context, handed over in one post
  // (with typed_strand_ only).
  class WakeBatch;
  WakeBatch* batch_ = nullptr;
  std::function<void()> cancel_;
  // Made when first needed: an idle connection never sleeps (only the "time"
  // kind does) and never waits on a full layer.
  std::unique_ptr<asio::steady_timer> sleep_;
  std::unique_ptr<asio::steady_timer> token_timer_;  // TokenAnswerUntil's bound
  std::unique_ptr<asio::steady_timer> write_guard_;
  bool guard_armed_ = false;
  bool writing_ = false;
  bool write_timed_out_ = false;
  asio::steady_timer::time_point write_started_;
  std::shared_ptr<TokenState> token_state_;
  bool wake_pending_ = false;
  // The delivery loop waiting in WaitWake: resumed by the wake-up itself, with
  // no timer to cancel. Its coroutine keeps the session alive meanwhile, as
  // a pending operation would.
  using WakeHandler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  std::optional<WakeHandler> waiter_;
  bool stopped_ = false;
  bool closed_ = false;
  std::array<char, 64> discard_;  // the reader task's target
};

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Session::Blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto workers = conn_->Workers();
  // Named, not temporaries of the co_await expression (g++ 12 destroys such
  // temporaries of a coroutine call twice).
  if constexpr (std::is_void_v<R>) {
    std::function<void(Done)> start = [&](Done done) { asio::post(workers, [&f, done] { done(Run(f)); }); };
    co_await Resume(std::move(start));
  } else {
    std::optional<R> result;
    auto work = [&] { result.emplace(f()); };
    std::function<void(Done)> start = [&](Done done) { asio::post(workers, [&work, done] { done(Run(work)); }); };
    co_await Resume(std::move(start));
    co_return std::move(*result);
  }
}

template <class F>
asio::awaitable<std::invoke_result_t<F&, const service::context::Context&>> Session::OnLane(
    service::web::engine::CheckLane& lane, const std::string& project, std::chrono::milliseconds timeout, F f) {
  std::optional<std::invoke_result_t<F&, const service::context::Context&>> result;
  std::function<void(Done)> start = [&](Done done) {
    lane.Run(
        project, Ctx, timeout, [&](const service::context::Context& ctx) { result.emplace(f(ctx)); }, std::move(done));
  };
  co_await Resume(std::move(start));
  co_return std::move(*result);
}

}  // namespace app::api
