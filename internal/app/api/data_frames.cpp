#include "internal/app/api/data_frames.h"

#include <optional>

#include "internal/app/api/frames.h"
#include "service/json/json.h"

namespace app::api {

namespace entity = app::model::entity;

const DataFrames::Frame* DataFrames::For(const entity::DataMessageWebsocket& event, const DataQueryMap& subscribed,
                                         const std::string& requestID) {
  const entity::DataQueryMapWebsocketMap* entry = DataEntryFor(event, subscribed, requestID);
  if (entry == nullptr) return nullptr;
  const auto& shown = ShownFields(event);
  std::string selection;
  selection.reserve(event.Fields.size());
  bool any = false;
  for (const auto& [name, value] : event.Fields) {
    const bool taken = TakesField(*entry, shown, name);
    selection.push_back(taken ? '1' : '0');
    any = any || taken;
  }
  if (!any) return nullptr;
  auto find = [&]() -> const Frame* {
    for (const auto& [s, frame] : frames_) {
      if (s == selection) return frame.get();
    }
    return nullptr;
  };
  {
    std::lock_guard lock(mu_);
    if (const Frame* f = find()) return f;
  }
  // Printed outside the lock; a subscriber that printed the same selection
  // meanwhile wins, and this copy is dropped.
  std::optional<entity::DataMessageWebsocket> value = SelectDataFields(event, *entry, now_ms_);
  if (!value) return nullptr;
  auto made = std::make_unique<Frame>();
  made->Text = DataFrame(200, service::json::Marshal(*value));
  made->Value = std::move(*value);
  std::lock_guard lock(mu_);
  if (const Frame* f = find()) return f;
  frames_.emplace_back(std::move(selection), std::move(made));
  return frames_.back().second.get();
}

}  // namespace app::api
