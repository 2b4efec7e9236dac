// The frames of one "data" event, shared by its subscribers: each distinct
// selection of the event's fields is printed once, by the first subscriber
// that selects it, and every later one with the same selection writes that
// text. A frame is the one the subscriber would print for itself
// (SelectDataFields, then {"code":200,"data":...}).
//
// Threads: For may be called from any number of connection strands at once.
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

  struct Frame {
    std::string Text;                          // the whole frame
    app::model::entity::DataMessageWebsocket Value;  // its data, for the log line
  };
  // The frame of `event` for a subscription to `subscribed`; null when the
  // subscription gets nothing of it. Valid while this object lives.
  const Frame* For(const app::model::entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                   const std::string& requestID);

 private:
  const std::int64_t now_ms_;
  std::mutex mu_;
  // Selection ('1' for each field of the event taken, in field order) -> frame.
  std::vector<std::pair<std::string, std::unique_ptr<const Frame>>> frames_;
};

}  // namespace app::api
