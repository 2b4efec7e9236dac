#include "internal/app/api/delivery/delivery_loop.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "internal/app/api/lanes/token_batcher.h"
#include "service/logger/logger.h"
#include "service/logger/repeated_log.h"

namespace app::api {

namespace entity = app::model::entity;
namespace logger = service::logger;
using service::fmtx::Sprintf;

namespace {

// Frames a loop writes one after another before the other connections of
// its I/O thread have a turn. Written whole at each wake-up, a backlog held
// every connection of the thread behind it: beside 5000 stalled clients
// whose kernel buffers still took bytes, another project's reader's value
// waited 1.5-2.2 s in its queue before its loop was resumed. Not fewer:
// what a turn appends is what the write-behind layer gathers for one socket
// write, and at four a turn 1000 clients at 400 values a second paid more
// sends for the same frames, their p99 doubled.
constexpr int kFramesPerTurn = 16;

}  // namespace

asio::awaitable<void> DeliveryLoop(Session& s, const Subscription& sub, entity::ChannelMapBase& registry,
                                   entity::DeliveryLimits limits, KindTexts texts, ShapeFunc shape) {
  logger::Debugf(texts.Start);
  s.WatchToken(&registry, sub);
  auto queue = std::make_shared<entity::DeliveryQueue>(limits);
  // Behind for good: cut, as a connection that stopped reading is.
  // Two pointers, kept inside the function object: every connection holds
  // one. It runs only while the queue is in the registry or taken from here,
  // so the session and `sub` outlive it.
  queue->OnBehind([session = &s, sub = &sub] {
    static logger::RepeatedLog repeated(logger::Level::Warn);
    repeated.Logf("订阅者跟不上消息,断开连接: project=%s 请求ID=%s", sub->ProjectID, sub->RequestID);
    asio::post(session->Strand(), [weak = session->weak_from_this()] {
      if (auto session = weak.lock()) session->Close();
    });
  });
  // Store and Delete wait for the registry's fan-outs: on the workers.
  co_await s.Blocking([&] { registry.Store(sub.ProjectID, sub.RequestID, queue); });
  auto leave = [&]() -> asio::awaitable<void> {
    // Out of the registry first, then closed: no fan-out can offer to it any
    // more. Then let go on the worker, not on the I/O thread: a backlog of
    // thousands of values, each shared with the project's other queues, is
    // a count change on a contended line each, and 5000 queues closing
    // together held the threads' other connections about 0.4 s.
    co_await s.Blocking([&] {
      registry.Delete(sub.ProjectID, sub.RequestID, queue.get());
      queue->Close();
      queue.reset();
    });
  };

  // Each round without a coroutine call of its own where nothing waits: the
  // take, the token answer of the fan-out's round and the write into the
  // layer all hold for a client that keeps up.
  // Frames written since the loop last waited or yielded.
  int turn = 0;
  for (;;) {
    bool before_wait = s.Stopped();
    std::optional<entity::DeliveryValue> value;
    try {
      if (turn >= kFramesPerTurn) {
        turn = 0;
        co_await s.Yield();
      }
      Session::Take take = s.TakeNow(*queue, value, before_wait);
      while (take == Session::Take::kWait) {
        turn = 0;
        co_await s.WaitWake();
        take = s.TakeNow(*queue, value, before_wait);
      }
    } catch (...) {
      value.reset();
    }
    if (!value) {
      co_await leave();
      logger::Debugf(before_wait ? texts.ExitBefore : texts.ExitIn, sub.RequestID);
      co_return;
    }
    const entity::DeliveryValue& v = *value;
    Shaped shaped;
    try {
      if (v) shaped = shape(*v);
    } catch (const std::exception& e) {
      // A shaping failure skips the value; it must not leave the queue registered.
      static logger::RepeatedLog repeated(logger::Level::Error);
      repeated.Logf("ID为(%s)的消息处理失败:%s", sub.RequestID, std::string(e.what()));
      continue;
    }
    if (!v || shaped.verdict == Verdict::kWrongType) {
      static logger::RepeatedLog repeated(logger::Level::Warn);
      repeated.Logf("ID为(%s)收到的消息格式不正确", sub.RequestID);
      continue;
    }
    if (shaped.verdict == Verdict::kSkip) continue;

    // The answer of a round begun after the value arrived, and when it is a
    // valid one, at most a round's deadline ago: the one the value's fan-out
    // asked for, without a wait, when it has come (and is that recent); else
    // the loop waits for one (at most about two round deadlines), so a
    // backlog that drains is checked again every second or so. A frame
    // whose check could not be made is dropped: the connection stays, and
    // the next frame is checked again. A frame that was in its queue long is
    // still written: the round's deadline bounds what the check adds, and
    // what entered the queue is delivered.
    // (Session::TokenAnswer written out: a wait here, which most frames of a
    // busy fan-out make, costs no coroutine frame of its own.)
    const std::int64_t fresh = s.TokenFresh();
    std::optional<service::errors::Error> answer = s.TokenAnswerNow(v->Arrived, fresh);
    while (!answer && !s.Stopped()) {
      answer = s.TokenAnswerOrWake(v->Arrived, fresh);
      if (answer) break;
      turn = 0;
      co_await s.WaitWake();
      answer = s.TokenAnswerNow(v->Arrived, fresh);
    }
    // The stop fired during the check: the next pass ends the loop.
    if (!answer) continue;
    const service::errors::Error& refused = *answer;
    if (refused && !TokenBatcher::Unchecked(refused)) {
      co_await s.WebsocketErrorResponse(400, "user", Sprintf("获取当前用户ID失败:%s", std::string(refused->what())));
      co_await leave();
      co_return;
    }
    if (refused) {
      s.DropUnchecked();
      continue;
    }

    bool written = false;
    try {
      const bool room = shaped.pieces != nullptr  ? s.ResponseFrameNow(*shaped.pieces)
                        : shaped.frame != nullptr ? s.ResponseFrameNow(*shaped.frame)
                                                  : s.ResponseFrameNow(DataFrame(200, shaped.data));
      if (!room) {
        turn = 0;
        co_await s.ResponseRoom();
      }
      written = true;
      ++turn;
      logger::Debugf(texts.WriteOK, shaped.print);
    } catch (const std::exception& e) {
      logger::Debugf(texts.WriteFailed, std::string(e.what()));
    }
    // A connection that failed a write is broken for good: its backlog goes
    // with its queue, untried. Draining it would be a failed write, an
    // exception and a line a frame, thousands of them for a stalled client,
    // on an I/O thread that serves other connections meanwhile.
    if (!written) {
      co_await leave();
      logger::Debugf(texts.ExitIn, sub.RequestID);
      co_return;
    }
  }
}

}  // namespace app::api
