// The frames of one "data" event, shared by its subscribers: each distinct
// selection of the event's fields is printed once, by the first subscriber
// that selects it (or ahead, off the connections' threads, for the
// selection of every field), and every subscriber with the same selection
// writes that one text. A frame is the one the subscriber would print for
// itself (SelectDataFields, then {"code":200,"data":...}), built in one
// allocation of its size, each value written once into it.
//
// Threads: For may be called from any number of connection strands at once;
// a caller that finds its selection being printed waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/api/kind_filters.h"
#include "internal/app/model/entity/websocket.h"

namespace app::api {

class DataFrames {
 public:
  // nowMs: the time of the frames when the event gives none.
  explicit DataFrames(std::int64_t nowMs) : now_ms_(nowMs) {}
  DataFrames(const DataFrames&) = delete;
  DataFrames& operator=(const DataFrames&) = delete;

  // What a frame's success line prints (%+v): the value the subscriber would
  // print for itself, made only when it is printed. Valid while the event
  // lives.
  struct Printed {
    const app::model::entity::DataMessageWebsocket* Event = nullptr;
    std::string Selection;
    std::int64_t NowMs = 0;
    std::string String() const;
  };
  struct Frame {
    std::shared_ptr<const std::string> Text;  // the whole frame
    Printed Print;
  };
  // The frame of `event` for a subscription to `subscribed`; null when the
  // subscription gets nothing of it. Valid while this object lives.
  const Frame* For(const app::model::entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                   const std::string& requestID);
  // The frame of every field the frames show (what a subscription of the
  // record's every data point gets); null when none is shown.
  const Frame* ForEveryField(const app::model::entity::DataMessageWebsocket& event);

 private:
  // Selection: '1' for each field of the event taken, in field order.
  const Frame* ForSelection(const app::model::entity::DataMessageWebsocket& event, std::string selection);

  struct Slot {
    std::string selection;
    std::once_flag once;
    std::unique_ptr<const Frame> frame;
  };
  const std::int64_t now_ms_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // under mu_ (a slot's frame: under its once)
};

}  // namespace app::api
