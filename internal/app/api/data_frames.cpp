/*
 * Builds the frames of one data event so that the encoding is shared among its subscribers. For
 * and ForEveryField reduce what a subscriber takes to a string of '1' and '0', one per event field
 * in iteration order; ForSelection keeps one slot per such string and has Build fill it on first
 * use. Build joins the event's other members, encoded once, with the field values that Encoded
 * keeps by position. The caches hold nothing that identifies the event, so one object must be
 * given the same, unchanged event in each call.
 */
#include "internal/app/api/data_frames.h"

#include <optional>
#include <string_view>

#include "internal/app/api/frames.h"
#include "internal/app/api/shared_frame.h"
#include "service/fmtx/fmtx.h"
#include "service/json/json.h"

namespace app::api {

namespace entity = app::model::entity;
namespace json = service::json;

namespace {

// The selected fields' value, as SelectDataFields makes it.
entity::DataMessageWebsocket Selected(const entity::DataMessageWebsocket& event, const std::string& selection,
                                      std::int64_t nowMs) {
  entity::DataMessageWebsocket out = DataFrameMembers(event, nowMs);
  std::size_t i = 0;
  for (const auto& [name, value] : event.Fields) {
    // The dereference relies on a '1' standing only for a field that ShownValue has a value for.
    if (selection[i++] == '1') out.Fields.emplace(name, *ShownValue(event, name, value));
  }
  return out;
}

}  // namespace

std::string DataFrames::Printed::String() const {
  return service::fmtx::Sprintf("%+v", Selected(*Event, Selection, NowMs));
}

// `fields` must be at least the event's field count: Encoded indexes the array by field position
// without a check.
DataFrames::DataFrames(std::int64_t nowMs, std::size_t fields)
    : now_ms_(nowMs), encodings_(std::make_unique<Encoding[]>(fields)) {}

const DataFrames::Frame* DataFrames::For(const entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                                         const std::string& requestID) {
  const entity::DataQueryMapWebsocketMap* entry = DataEntryFor(event, subscribed, requestID);
  if (entry == nullptr) return nullptr;
  std::string selection;
  selection.reserve(event.Fields.size());
  // With fields a, b and c and a subscription that takes a and c, the selection is "101".
  for (const auto& [name, value] : event.Fields) selection.push_back(TakesField(*entry, event, name, value) ? '1' : '0');
  return ForSelection(event, std::move(selection));
}

const DataFrames::Frame* DataFrames::ForEveryField(const entity::DataMessageWebsocket& event) {
  std::string selection;
  selection.reserve(event.Fields.size());
  for (const auto& [name, value] : event.Fields) selection.push_back(ShownValue(event, name, value) ? '1' : '0');
  return ForSelection(event, std::move(selection));
}

// Fills the encodings ahead, so that a later Build finds them done. The sum covers the shown
// values only, not names or punctuation.
std::size_t DataFrames::EncodeFields(const entity::DataMessageWebsocket& event) {
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (const auto& [name, value] : event.Fields) {
    if (const json::Value* shown = ShownValue(event, name, value)) bytes += Encoded(i, *shown).View.size();
    // Hidden fields advance the position too, which keeps it equal to the one Build uses.
    ++i;
  }
  return bytes;
}

const service::web::engine::SharedText& DataFrames::Encoded(std::size_t i, const json::Value& shown) {
  Encoding& e = encodings_[i];
  // Callers needing the same field wait for the one encoding it; if that throws, the flag stays
  // unset and the next caller encodes.
  std::call_once(e.once, [&] {
    std::string text;
    if (shown.is_string()) {
      // In one allocation of its size: a large text is held once, exactly.
      const std::string& s = shown.get_ref<const std::string&>();
      text.reserve(json::QuotedSize(s));
      json::AppendQuoted(text, s);
    } else {
      json::AppendValue(text, shown);
    }
    e.text = service::web::engine::SharedText(std::make_shared<const std::string>(std::move(text)));
  });
  return e.text;
}

DataFrames::Frame DataFrames::Build(const entity::DataMessageWebsocket& event, const std::string& selection) {
  // The members don't depend on the selection, so whichever Build comes first can make them for
  // the rest.
  std::call_once(members_once_, [&] {
    members_ = json::Marshal(DataFrameMembers(event, now_ms_));
    constexpr std::string_view kFields = R"("fields":{)";
    // Outside a text a quote is never escaped, inside one always: the member
    // is the one after '{' or ','.
    fields_at_ = std::string::npos;
    for (std::size_t p = members_.find(kFields); p != std::string::npos; p = members_.find(kFields, p + 1)) {
      if (p > 0 && (members_[p - 1] == '{' || members_[p - 1] == ',')) {
        fields_at_ = p + kFields.size();
        break;
      }
    }
  });
  Frame out;
  out.Print = {&event, selection, now_ms_};
  service::web::engine::TextPieces& text = out.Text;
  // With no place to insert fields, this selection is encoded whole, without the shared encodings.
  if (fields_at_ == std::string::npos) {
    text.Own = service::web::engine::SharedText(
        std::make_shared<const std::string>(DataFrame(200, json::Marshal(Selected(event, selection, now_ms_)))));
    return out;
  }
  // {"code":200,"data":<the selected value>} as Marshal writes it: the
  // value's members without its fields, and the fields written into their
  // place, each value from its one encoding.
  std::string own;
  own.reserve(kDataFrameHead.size() + members_.size() + 64);
  own += kDataFrameHead;
  own.append(members_, 0, fields_at_);
  std::size_t i = 0;
  bool first = true;
  for (const auto& [name, value] : event.Fields) {
    if (selection[i] == '1') {
      if (!first) own += ',';
      first = false;
      json::AppendQuoted(own, name);
      own += ':';
      const service::web::engine::SharedText& encoded = Encoded(i, *ShownValue(event, name, value));
      if (encoded.View.size() >= service::web::engine::kShareFrom) {
        // The offset counts bytes of `own` only, since the large text isn't copied in. If `own`
        // holds 40 bytes here, the text belongs before byte 40, where the next comma or brace
        // goes.
        text.Spliced.push_back({own.size(), encoded});
      } else {
        own += encoded.View;
      }
    }
    ++i;
  }
  // The remainder starts with the brace that closes the fields; the one added after it closes the
  // frame.
  own.append(members_, fields_at_);
  own += '}';
  text.Own = service::web::engine::SharedText(std::make_shared<const std::string>(std::move(own)));
  return out;
}

const DataFrames::Frame* DataFrames::ForSelection(const entity::DataMessageWebsocket& event, std::string selection) {
  // Nothing selected means no frame, and no slot is made for it.
  if (selection.find('1') == std::string::npos) return nullptr;
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : slots_) {
      if (s->selection == selection) {
        slot = s.get();
        break;
      }
    }
    if (slot == nullptr) {
      // Slots are held by pointer, so `slot` stays valid after the lock is released even when
      // another caller grows the vector.
      slots_.push_back(std::make_unique<Slot>());
      slot = slots_.back().get();
      slot->selection = std::move(selection);
    }
  }
  // Built once, outside the lock; another caller of the same selection
  // waits for it. A throw leaves it unbuilt (the next caller tries again).
  std::call_once(slot->once, [&] { slot->frame = std::make_unique<const Frame>(Build(event, slot->selection)); });
  return slot->frame.get();
}

}  // namespace app::api
