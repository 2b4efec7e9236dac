/*
 * Builds the frames of one event so that subscribers selecting the same fields share one. For and
 * ForEveryField reduce a request to a string of '1' and '0', one per field; ForSelection finds or
 * adds the slot with that string and has Build fill it. Build joins the members, encoded once,
 * with the values that Encode prepared, by position in event.Fields. Calls on one object therefore
 * have to pass the same unchanged event, for what is built stays cached under once flags.
 */
#include "internal/app/api/kinds/data_frames.h"

#include <optional>
#include <string_view>

#include "internal/app/api/delivery/frames.h"
#include "internal/app/api/delivery/shared_frame.h"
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
    // Selection and fields are walked in step. A '1' may stand only where ShownValue is not null,
    // as the result is dereferenced unchecked.
    if (selection[i++] == '1') out.Fields.emplace(name, *ShownValue(event, name, value));
  }
  return out;
}

}  // namespace

std::string DataFrames::Printed::String() const {
  return service::fmtx::Sprintf("%+v", Selected(*Event, Selection, NowMs));
}

// The count must match event.Fields.size(), because Encode and Build index encodings_ by field
// position.
DataFrames::DataFrames(std::int64_t nowMs, std::size_t fields) : now_ms_(nowMs), encodings_(fields) {}

const DataFrames::Frame* DataFrames::For(const entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                                         const std::string& requestID) {
  const entity::DataQueryMapWebsocketMap* entry = DataEntryFor(event, subscribed, requestID);
  if (entry == nullptr) return nullptr;
  std::string selection;
  selection.reserve(event.Fields.size());
  // For fields a, b and c, taking a and c gives "101".
  for (const auto& [name, value] : event.Fields) selection.push_back(TakesField(*entry, event, name, value) ? '1' : '0');
  return ForSelection(event, std::move(selection));
}

const DataFrames::Frame* DataFrames::ForEveryField(const entity::DataMessageWebsocket& event) {
  std::string selection;
  selection.reserve(event.Fields.size());
  for (const auto& [name, value] : event.Fields) selection.push_back(ShownValue(event, name, value) ? '1' : '0');
  return ForSelection(event, std::move(selection));
}

std::size_t DataFrames::EncodeFields(const entity::DataMessageWebsocket& event) {
  Encode(event);
  return encoded_bytes_;
}

void DataFrames::Encode(const entity::DataMessageWebsocket& event) {
  std::call_once(encode_once_, [&] {
    using service::web::engine::SharedText;
    auto shorts = std::make_shared<std::string>();
    struct At {
      std::size_t name, value;
    };
    // Offsets rather than views, since the text may move while it grows; npos marks a field that
    // is long or not shown.
    std::vector<At> at(encodings_.size(), At{std::string::npos, 0});
    std::size_t i = 0;
    for (const auto& [name, value] : event.Fields) {
      const json::Value* shown = ShownValue(event, name, value);
      if (shown == nullptr) {
        ++i;
        continue;
      }
      std::string text;
      if (shown->is_string()) {
        // In one allocation of its size: a large text is held once, exactly.
        const std::string& s = shown->get_ref<const std::string&>();
        text.reserve(json::QuotedSize(s));
        json::AppendQuoted(text, s);
      } else {
        json::AppendValue(text, *shown);
      }
      if (text.size() >= service::web::engine::kShareFrom) {
        encoded_bytes_ += text.size();
        encodings_[i].Text = SharedText(std::make_shared<const std::string>(std::move(text)));
      } else {
        if (!shorts->empty()) *shorts += ',';
        at[i].name = shorts->size();
        json::AppendQuoted(*shorts, name);
        *shorts += ':';
        at[i].value = shorts->size();
        *shorts += text;
      }
      ++i;
    }
    // The last change to the text; views into it are made only after this.
    shorts->shrink_to_fit();
    encoded_bytes_ += shorts->size();
    short_ = SharedText(std::shared_ptr<const std::string>(std::move(shorts)));
    // Each short one ends where the comma before the next begins.
    const std::string_view all = short_.View;
    std::size_t end = all.size();
    // For a = 1 and b = 22 the text is "a":1,"b":22. Going backwards, b takes 6 to 12 with its
    // value at 10, and end drops to 5, before the comma; a then takes 0 to 5 with its value at 4.
    for (std::size_t k = at.size(); k-- > 0;) {
      if (at[k].name == std::string::npos) continue;
      encodings_[k].Short = all.substr(at[k].name, end - at[k].name);
      encodings_[k].Text = SharedText(short_, all.substr(at[k].value, end - at[k].value));
      end = at[k].name - (at[k].name > 0 ? 1 : 0);
    }
  });
}

DataFrames::Frame DataFrames::Build(const entity::DataMessageWebsocket& event, const std::string& selection) {
  std::call_once(members_once_, [&] {
    members_ = json::Marshal(DataFrameMembers(event, now_ms_));
    constexpr std::string_view kFields = R"("fields":{)";
    // Outside a text a quote is never escaped, inside one always: the member
    // is the one after '{' or ','.
    fields_at_ = std::string::npos;
    for (std::size_t p = members_.find(kFields); p != std::string::npos; p = members_.find(kFields, p + 1)) {
      if (p > 0 && (members_[p - 1] == '{' || members_[p - 1] == ',')) {
        // In {"fields":{}} the match is at 1 and ten long, so this is 11, the closing brace of the
        // empty object.
        fields_at_ = p + kFields.size();
        break;
      }
    }
  });
  Frame out;
  out.Print = {&event, selection, now_ms_};
  service::web::engine::TextPieces& text = out.Text;
  // With no place to put the fields, the frame is printed whole into its own bytes and nothing is
  // spliced.
  if (fields_at_ == std::string::npos) {
    text.Own = service::web::engine::SharedText(
        std::make_shared<const std::string>(DataFrame(200, json::Marshal(Selected(event, selection, now_ms_)))));
    return out;
  }
  // {"code":200,"data":<the selected value>} as Marshal writes it: the
  // value's members without its fields, and the fields written into their
  // place, each value from its one encoding: a long one spliced in, and the
  // short ones the selection takes one after another as one run of their
  // text, spliced in when it is long, else copied.
  Encode(event);
  using service::web::engine::kShareFrom;
  using service::web::engine::SharedText;
  std::string own;
  own.reserve(kDataFrameHead.size() + members_.size() + 64);
  own += kDataFrameHead;
  own.append(members_, 0, fields_at_);
  bool first = true;
  const auto next = [&] {
    if (!first) own += ',';
    first = false;
  };
  std::string_view run;  // of short_
  const auto end_run = [&] {
    if (run.empty()) return;
    next();
    if (run.size() >= kShareFrom) {
      // The piece belongs at the present length of own; bytes appended later come after it.
      text.Spliced.push_back({own.size(), SharedText(short_, run)});
    } else {
      own += run;
    }
    run = {};
  };
  std::size_t i = 0;
  for (const auto& field : event.Fields) {
    if (selection[i] == '1') {
      const Encoding& e = encodings_[i];
      // An empty Short marks a value with a text of its own. The pending run is closed first to
      // keep field order.
      if (e.Short.empty()) {
        end_run();
        next();
        json::AppendQuoted(own, field.first);
        own += ':';
        text.Spliced.push_back({own.size(), e.Text});
      } else if (!run.empty() && run.data() + run.size() + 1 == e.Short.data()) {
        // The extra byte is the comma between neighbours: "a":1 (5 bytes), the comma and "b":22 (6
        // bytes) make a run of 12. A long field that is not selected does not break a run, as it
        // has no place in this text.
        run = std::string_view(run.data(), run.size() + 1 + e.Short.size());
      } else {
        end_run();
        run = e.Short;
      }
    }
    ++i;
  }
  // The last run has no later field to close it.
  end_run();
  own.append(members_, fields_at_);
  own += '}';
  text.Own = service::web::engine::SharedText(std::make_shared<const std::string>(std::move(own)));
  return out;
}

const DataFrames::Frame* DataFrames::ForSelection(const entity::DataMessageWebsocket& event, std::string selection) {
  // Also catches an event without fields, whose selection is empty.
  if (selection.find('1') == std::string::npos) return nullptr;
  Slot* slot = nullptr;
  {
    // The lock covers only the search and the insertion. Slots live behind unique_ptr, so the
    // pointer stays good when slots_ grows, and a slot's selection is not changed once set.
    std::lock_guard lock(mu_);
    for (const auto& s : slots_) {
      if (s->selection == selection) {
        slot = s.get();
        break;
      }
    }
    if (slot == nullptr) {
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
