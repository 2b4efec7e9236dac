// The delivery loop shared by the kinds served through a registry: the
// connection's queue in the registry, each value taken from it shaped by the
// kind, checked against the token and written.
//
// Threads: the loop is a coroutine on the session's strand (session.h); the
// kind's shaping runs there too and must not block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/delivery/session.h"
#include "internal/app/api/delivery/shared_frame.h"
#include "internal/app/model/entity/channel_map.h"
#include "service/fmtx/fmtx.h"

namespace app::api {

// What a kind makes of one value taken from its queue.
enum class Verdict {
  kWrongType,  // not the kind's type: warned ("ID为(%s)收到的消息格式不正确") and skipped
  kSkip,       // filtered out: skipped without a line
  kSend,       // written as {"code":200,"data":<data>}
};

struct Shaped {
  Verdict verdict = Verdict::kSkip;
  std::string data;    // the JSON text of the frame's "data" (kSend)
  // Instead of data: the whole frame, shared by every subscriber of the value
  // (SharedDataFrame), written from its one text. It points into the value
  // (valid while the value lives), so a frame the socket takes at once
  // costs no change of the text's owner count, which every connection's
  // thread would make on one cache line; a write that keeps it copies it.
  const service::web::engine::SharedText* frame = nullptr;
  // Instead of both: the whole frame as pieces whose large texts are shared
  // with other subscribers' frames (DataFrames); valid while the value lives.
  const service::web::engine::TextPieces* pieces = nullptr;
  service::fmtx::Arg print;  // what the success line prints with %+v (must outlive the write)
};

// The kind's filter and shaping of one value; runs on the strand, must not
// block. The value stays alive while the returned Shaped is used. A throw
// skips the value (logged).
using ShapeFunc = std::function<Shaped(const app::model::entity::Delivery& value)>;

// The frame {"code":200,"data":...} (DataFrameOf) of a value whose data is
// the same for every subscriber: made once per value, by its fan-out for a
// large value (WebsocketService::FanoutFrame), else by the first
// subscriber. `data`: the value, or what its subscribers all get of it.
// Points into the value: valid while it lives.
template <class T, class Data = MarshalData>
const service::web::engine::SharedText* SharedDataFrame(const app::model::entity::Delivery& value, const T& data,
                                                          const Data& marshal = {}) {
  return &value.Text([&] { return DataFrameOf(data, marshal); });
}

// The log texts of a kind's loop.
struct KindTexts {
  const char* Start;        // debug, at start (before the queue is stored)
  const char* ExitBefore;   // debug, stop found before the wait ("%s": request id)
  const char* ExitIn;       // debug, stop ended the wait ("%s": request id)
  const char* WriteFailed;  // debug ("%s": cause)
  const char* WriteOK;      // debug ("%+v": the value)
};

// "report", "data", "message", "historycomputed", "computerecord".
constexpr KindTexts DataTexts(const char* start) {
  return {start, "stop ID为(%s)的请求的发送消息协程退出", "stop in ID为(%s)的请求的发送消息协程退出",
          "发送Websocket数据消息失败,连接已断开:%s", "发送Websocket数据消息成功:%+v"};
}
// "tabledata", "systemvariable".
constexpr KindTexts NodeTexts(const char* start) {
  return {start, "ID为(%s)的请求的发送消息协程退出", "ID为(%s)的请求的发送消息协程退出",
          "发送Websocket数据消息失败,连接已断开:%s", "发送Websocket资产修改消息成功:%+v"};
}
// "logs".
constexpr KindTexts LogTexts(const char* start) {
  return {start, "ID为(%s)的请求的发送消息协程退出", "ID为(%s)的请求的发送消息协程退出",
          "发送Websocket日志消息失败,连接已断开:%s", "发送Websocket日志消息成功:%+v"};
}
// "warning".
constexpr KindTexts WarnTexts(const char* start) {
  return {start, "ID为(%s)的请求的发送报警消息协程退出(stopChannel)", "ID为(%s)的请求的发送报警消息协程退出(stopChannel)",
          "发送Websocket报警消息失败,连接已断开:%s", "发送Websocket报警消息成功:%+v"};
}

// Creates the queue with `limits`, stores it in `registry` under the
// subscription's project and request id, and serves it until the stop
// signal, a failed token check, a failed write (the frames still queued
// are dropped with the queue, never tried) or the subscriber falling behind
// for good (the connection is then cut); on every way out the queue leaves
// the registry before it is closed.
asio::awaitable<void> DeliveryLoop(Session& s, const Subscription& sub, app::model::entity::ChannelMapBase& registry,
                                   app::model::entity::DeliveryLimits limits, KindTexts texts, ShapeFunc shape);

// The same over a typed registry: `shape(const T& value, const Delivery&
// delivery)` sees only values of T; any other is warned about and skipped
// here, once for every kind.
template <class T, class F>
asio::awaitable<void> DeliveryLoop(Session& s, const Subscription& sub, app::model::entity::ChannelMap<T>& registry,
                                   app::model::entity::DeliveryLimits limits, KindTexts texts, F shape) {
  ShapeFunc untyped = [shape = std::move(shape)](const app::model::entity::Delivery& delivery) {
    const T* value = app::model::entity::ChannelMap<T>::Get(delivery);
    if (value == nullptr) {
      Shaped wrong;
      wrong.verdict = Verdict::kWrongType;
      return wrong;
    }
    return shape(*value, delivery);
  };
  return DeliveryLoop(s, sub, static_cast<app::model::entity::ChannelMapBase&>(registry), limits, texts,
                      std::move(untyped));
}

}  // namespace app::api
