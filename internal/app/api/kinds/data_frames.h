// The frames of one "data" event, shared by its subscribers. The fields'
// values are encoded once for every selection (ahead, off the connections'
// threads, when someone follows its record): a value of kShareFrom bytes or
// more in a text of its own, the shorter ones with their names in one text
// of them all, in field order ("name":value, between commas). Each distinct
// selection of the fields is then built once, by the first subscriber that
// selects it (or ahead, for the selection of every field of a large event),
// as pieces: its own bytes (the frame's members, braces, the names of the
// long values, runs of short ones shorter than kShareFrom) around shared
// texts: the long values' encodings, and each run of the short ones the
// selection takes one after another, as part of their one text. So a
// selection of many small fields shares its bytes as one of a few large
// fields does, and the connections keep them by reference while they wait
// (text_pieces.h). Every subscriber with the same selection writes that one
// frame. A frame's bytes are the ones the subscriber would print for itself
// (SelectDataFields, then {"code":200,"data":...}).
//
// Threads: every call may come from any number of threads at once; a caller
// that finds a field being encoded or its selection being built waits for
// it (a short wait: the large work is done ahead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/api/kinds/kind_filters.h"
#include "internal/app/model/entity/websocket.h"
#include "service/web/engine/text_pieces.h"

namespace app::api {

class DataFrames {
 public:
  // nowMs: the time of the frames when the event gives none; fields: the
  // number of the event's fields.
  DataFrames(std::int64_t nowMs, std::size_t fields);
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
    service::web::engine::TextPieces Text;  // the whole frame
    Printed Print;
  };
  // The frame of `event` for a subscription to `subscribed`; null when the
  // subscription gets nothing of it. Valid while this object lives.
  const Frame* For(const app::model::entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                   const std::string& requestID);
  // The frame of every field the frames show (what a subscription of the
  // record's every data point gets); null when none is shown.
  const Frame* ForEveryField(const app::model::entity::DataMessageWebsocket& event);
  // Encodes every shown field's value now (once, whoever asks first); what
  // the encodings weigh.
  std::size_t EncodeFields(const app::model::entity::DataMessageWebsocket& event);

 private:
  // Selection: '1' for each field of the event taken, in field order.
  const Frame* ForSelection(const app::model::entity::DataMessageWebsocket& event, std::string selection);
  Frame Build(const app::model::entity::DataMessageWebsocket& event, const std::string& selection);
  // Field i's shown value as JSON: its own text (Short empty), or its
  // "name":value in the text of the short ones (Text its value, Short all).
  struct Encoding {
    service::web::engine::SharedText Text;
    std::string_view Short;
  };
  void Encode(const app::model::entity::DataMessageWebsocket& event);

  struct Slot {
    std::string selection;
    std::once_flag once;
    std::unique_ptr<const Frame> frame;
  };
  const std::int64_t now_ms_;
  std::once_flag encode_once_;
  std::vector<Encoding> encodings_;  // one a field (none for one not shown), under encode_once_
  service::web::engine::SharedText short_;  // the short values with their names
  std::size_t encoded_bytes_ = 0;
  // The members of the frames' value but its fields, and where the fields go.
  std::once_flag members_once_;
  std::string members_;
  std::size_t fields_at_ = 0;  // npos: no fields member
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // under mu_ (a slot's frame: under its once)
};

}  // namespace app::api
