#include "internal/app/model/entity/channel_map.h"

#include <utility>

namespace app::model::entity {

void ChannelMapBase::Store(const std::string& projectID, const std::string& k, std::shared_ptr<DeliveryQueue> v) {
  std::unique_lock lock(Lock);
  Data[projectID][k] = std::move(v);
}

void ChannelMapBase::Delete(const std::string& projectID, const std::string& k) {
  std::unique_lock lock(Lock);
  auto it = Data.find(projectID);
  if (it != Data.end()) it->second.erase(k);
}

std::size_t ChannelMapBase::Count(const std::string& projectID) const {
  std::shared_lock lock(Lock);
  auto it = Data.find(projectID);
  return it == Data.end() ? 0 : it->second.size();
}

bool ChannelMapBase::Contains(const std::string& projectID, const std::string& k) const {
  std::shared_lock lock(Lock);
  auto it = Data.find(projectID);
  return it != Data.end() && it->second.count(k) != 0;
}

void ChannelMapBase::Range(const std::string& projectID, const DeliveryValue& input) {
  std::shared_lock lock(Lock);
  auto it = Data.find(projectID);
  if (it == Data.end()) return;
  for (auto& [request_id, queue] : it->second) {
    if (queue && Admits(request_id, input)) queue->Offer(input);
  }
}

void DataChannelMap::Follow(const std::string& requestID, std::shared_ptr<const Records> records,
                            std::shared_ptr<const Records> whole) {
  std::unique_lock lock(Lock);
  follows_[requestID] = std::move(records);
  if (whole != nullptr) {
    whole_[requestID] = std::move(whole);
  } else {
    whole_.erase(requestID);
  }
}

void DataChannelMap::Unfollow(const std::string& requestID) {
  std::unique_lock lock(Lock);
  follows_.erase(requestID);
  whole_.erase(requestID);
}

bool DataChannelMap::TakesEveryField(const std::string& projectID, const DataMessageWebsocket& event) const {
  const std::string key = event.TableID + "|" + event.Uid;
  std::shared_lock lock(Lock);
  auto project = Data.find(projectID);
  if (project == Data.end()) return false;
  for (const auto& [requestID, queue] : project->second) {
    auto it = whole_.find(requestID);
    if (it != whole_.end() && it->second->count(key) != 0) return true;
  }
  return false;
}

bool DataChannelMap::Followed(const std::string& projectID, const DataMessageWebsocket& event) const {
  std::shared_lock lock(Lock);
  auto project = Data.find(projectID);
  if (project == Data.end()) return false;
  for (const auto& [requestID, queue] : project->second) {
    if (AdmitsEvent(requestID, event)) return true;
  }
  return false;
}

bool DataChannelMap::AdmitsEvent(const std::string& requestID, const DataMessageWebsocket& event) const {
  if (event.Uid.empty()) return true;
  auto it = follows_.find(requestID);
  if (it == follows_.end() || it->second == nullptr) return true;
  // One key buffer per fan-out thread: no allocation per queue.
  thread_local std::string key;
  key.assign(event.TableID).append(1, '|').append(event.Uid);
  return it->second->count(key) != 0;
}

bool DataChannelMap::Admits(const std::string& requestID, const DeliveryValue& input) const {
  const DataMessageWebsocket* event = input ? Get(*input) : nullptr;
  return event == nullptr || AdmitsEvent(requestID, *event);
}

}  // namespace app::model::entity
