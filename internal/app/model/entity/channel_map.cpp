/*
 * Keeps each project's delivery queues by request id and fans events out to them. Range walks one
 * project under the shared side of Lock and asks the virtual Admits before each offer;
 * DataChannelMap answers that from follows_, while whole_ only serves TakesEveryField. Store,
 * Follow, Unfollow and the batch made in Delete take Lock exclusively, so none of them changes a
 * map during a walk.
 */
#include "internal/app/model/entity/channel_map.h"

#include <utility>

namespace app::model::entity {

void ChannelMapBase::Store(const std::string& projectID, const std::string& k, std::shared_ptr<DeliveryQueue> v) {
  std::unique_lock lock(Lock);
  Data[projectID][k] = std::move(v);
}

void ChannelMapBase::Delete(const std::string& projectID, const std::string& k, const DeliveryQueue* only) {
  std::unique_lock g(leaving_mu_);
  leaving_.push_back(Leaving{projectID, k, only});
  const std::uint64_t mine = ++leaving_asked_;
  // Say removals 1, 2 and 3 are asked. The first caller takes a batch with upto 1; 2 and 3 arrive
  // meanwhile and wait. Once done is 1, one of them takes both with upto 3, and the other finds 3
  // < 3 false and returns.
  while (leaving_done_ < mine) {
    if (leaving_busy_) {
      leaving_cv_.wait(g);
      continue;
    }
    // This one makes every removal asked so far, its own among them.
    leaving_busy_ = true;
    std::vector<Leaving> batch;
    batch.swap(leaving_);
    // Read in the same hold of leaving_mu_ as the swap, so it covers exactly this batch; a later
    // removal gets a higher number.
    const std::uint64_t upto = leaving_asked_;
    g.unlock();
    // The queues go after the lock: what a last holder frees is not freed under it.
    std::vector<std::shared_ptr<DeliveryQueue>> gone;
    {
      std::unique_lock lock(Lock);
      for (const Leaving& l : batch) {
        auto project = Data.find(l.project);
        if (project == Data.end()) continue;
        auto it = project->second.find(l.key);
        // `only` is compared by address, never dereferenced.
        if (it == project->second.end() || (l.only != nullptr && it->second.get() != l.only)) continue;
        gone.push_back(std::move(it->second));
        project->second.erase(it);
      }
    }
    gone.clear();
    g.lock();
    leaving_busy_ = false;
    leaving_done_ = upto;
    leaving_cv_.notify_all();
  }
}

std::size_t ChannelMapBase::Count(const std::string& projectID) const {
  std::shared_lock lock(Lock);
  // find, not operator[]: an insertion under the shared lock would race with other readers.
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
    // Drops the set of an earlier Follow, which TakesEveryField would otherwise still find.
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
    // whole_ knows no project, so only ids with a queue stored in this one are looked up.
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
  // No set admits everything; an empty set admits only events without a Uid.
  if (it == follows_.end() || it->second == nullptr) return true;
  // One key buffer per fan-out thread: no allocation per queue.
  thread_local std::string key;
  key.assign(event.TableID).append(1, '|').append(event.Uid);
  return it->second->count(key) != 0;
}

bool DataChannelMap::Admits(const std::string& requestID, const DeliveryValue& input) const {
  // An empty input or a value of another type gives null and is admitted.
  const DataMessageWebsocket* event = input ? Get(*input) : nullptr;
  return event == nullptr || AdmitsEvent(requestID, *event);
}

}  // namespace app::model::entity
