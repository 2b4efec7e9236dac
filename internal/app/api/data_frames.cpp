#include "internal/app/api/data_frames.h"

#include <optional>
#include <string_view>

#include "internal/app/api/frames.h"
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
    if (selection[i++] == '1') out.Fields.emplace(name, *ShownValue(event, name, value));
  }
  return out;
}

// {"code":200,"data":<the selected value>} as Marshal writes it, in one
// allocation of its size: the value's members without its fields, and the
// fields written into their place (a text value straight from the event,
// however large; others printed on their own first, as they are small).
std::string FrameText(const entity::DataMessageWebsocket& event, const std::string& selection, std::int64_t nowMs) {
  const std::string members = json::Marshal(DataFrameMembers(event, nowMs));
  constexpr std::string_view kFields = R"("fields":{)";
  // Outside a text a quote is never escaped, inside one always: the member
  // is the one after '{' or ','.
  std::size_t at = std::string::npos;
  for (std::size_t p = members.find(kFields); p != std::string::npos; p = members.find(kFields, p + 1)) {
    if (p > 0 && (members[p - 1] == '{' || members[p - 1] == ',')) {
      at = p + kFields.size();
      break;
    }
  }
  if (at == std::string::npos) return DataFrame(200, json::Marshal(Selected(event, selection, nowMs)));

  struct Field {
    const std::string* name;
    const json::Value* value;
    std::string printed;  // a value other than a text
  };
  std::vector<Field> fields;
  std::size_t size = 0;
  std::size_t i = 0;
  for (const auto& [name, value] : event.Fields) {
    if (selection[i++] != '1') continue;
    Field f{&name, ShownValue(event, name, value), {}};
    if (f.value->is_string()) {
      size += json::QuotedSize(f.value->get_ref<const std::string&>());
    } else {
      json::AppendValue(f.printed, *f.value);
      size += f.printed.size();
    }
    size += json::QuotedSize(name) + 1;
    fields.push_back(std::move(f));
  }
  size += fields.empty() ? 0 : fields.size() - 1;
  constexpr std::string_view kHead = R"({"code":200,"data":)";
  std::string out;
  out.reserve(kHead.size() + members.size() + size + 1);
  out += kHead;
  out.append(members, 0, at);
  for (std::size_t n = 0; n < fields.size(); ++n) {
    if (n != 0) out += ',';
    json::AppendQuoted(out, *fields[n].name);
    out += ':';
    if (fields[n].value->is_string()) {
      json::AppendQuoted(out, fields[n].value->get_ref<const std::string&>());
    } else {
      out += fields[n].printed;
    }
  }
  out.append(members, at);
  out += '}';
  return out;
}

}  // namespace

std::string DataFrames::Printed::String() const {
  return service::fmtx::Sprintf("%+v", Selected(*Event, Selection, NowMs));
}

const DataFrames::Frame* DataFrames::For(const entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                                         const std::string& requestID) {
  const entity::DataQueryMapWebsocketMap* entry = DataEntryFor(event, subscribed, requestID);
  if (entry == nullptr) return nullptr;
  std::string selection;
  selection.reserve(event.Fields.size());
  for (const auto& [name, value] : event.Fields) selection.push_back(TakesField(*entry, event, name, value) ? '1' : '0');
  return ForSelection(event, std::move(selection));
}

const DataFrames::Frame* DataFrames::ForEveryField(const entity::DataMessageWebsocket& event) {
  std::string selection;
  selection.reserve(event.Fields.size());
  for (const auto& [name, value] : event.Fields) selection.push_back(ShownValue(event, name, value) ? '1' : '0');
  return ForSelection(event, std::move(selection));
}

const DataFrames::Frame* DataFrames::ForSelection(const entity::DataMessageWebsocket& event, std::string selection) {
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
      slots_.push_back(std::make_unique<Slot>());
      slot = slots_.back().get();
      slot->selection = std::move(selection);
    }
  }
  // Printed once, outside the lock; another caller of the same selection
  // waits for it. A throw leaves it unprinted (the next caller tries again).
  std::call_once(slot->once, [&] {
    auto made = std::make_unique<Frame>();
    made->Text = std::make_shared<const std::string>(FrameText(event, slot->selection, now_ms_));
    made->Print = {&event, slot->selection, now_ms_};
    slot->frame = std::move(made);
  });
  return slot->frame.get();
}

}  // namespace app::api
