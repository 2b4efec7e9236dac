#include "internal/app/model/entity/channel_map.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace app::model::entity {

namespace {

namespace q = service::util::queue;

// The offers of one fan-out that found their queue full. Each waits on its
// own queue's room callback, so a stalled subscriber delays no other; all of
// them share one deadline, so the fan-out ends within the offer timeout.
struct PendingOffers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> woken;  // indexes into the pending list
};

}  // namespace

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
  if (it == Data.end() || it->second.empty()) return;

  const auto deadline = std::chrono::steady_clock::now() + offer_timeout_;
  auto pending_state = std::make_shared<PendingOffers>();
  struct Pending {
    DeliveryQueue* queue;
    std::uint64_t ticket = 0;
    bool waiting = false;
  };
  std::vector<Pending> pending;

  auto offer = [&](std::size_t i) {
    Pending& p = pending[i];
    DeliveryValue copy = input;
    // A queue with room takes it without a room callback made (a heap
    // allocation per connection); the copy stays ours when it is refused.
    if (p.queue->TryOffer(std::move(copy))) {
      p.waiting = false;
      return false;
    }
    std::weak_ptr<PendingOffers> weak = pending_state;
    const q::OfferStatus status = p.queue->OfferOrNotify(
        std::move(copy),
        [weak, i] {
          if (auto st = weak.lock()) {
            std::lock_guard g(st->mu);
            st->woken.push_back(i);
            st->cv.notify_one();
          }
        },
        p.ticket);
    p.waiting = status == q::OfferStatus::kWaiting;
    return p.waiting;
  };

  std::size_t waiting = 0;
  pending.reserve(it->second.size());
  for (auto& [request_id, queue] : it->second) {
    if (!queue || !Admits(request_id, input)) continue;
    pending.push_back(Pending{queue.get()});
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (offer(i)) ++waiting;
  }

  while (waiting > 0) {
    std::vector<std::size_t> woken;
    {
      std::unique_lock g(pending_state->mu);
      if (!pending_state->cv.wait_until(g, deadline, [&] { return !pending_state->woken.empty(); })) break;
      woken.swap(pending_state->woken);
    }
    for (std::size_t i : woken) {
      if (!pending[i].waiting) continue;
      pending[i].waiting = false;
      --waiting;
      if (offer(i)) ++waiting;
    }
  }

  // Those still waiting gave up: their value is dropped, without a log line.
  // Cancelling outside our own mutex: a callback in progress may need it.
  for (auto& p : pending) {
    if (p.waiting) p.queue->CancelOfferNotify(p.ticket);
  }
}

void DataChannelMap::Follow(const std::string& requestID, std::shared_ptr<const Records> records) {
  std::unique_lock lock(Lock);
  follows_[requestID] = std::move(records);
}

void DataChannelMap::Unfollow(const std::string& requestID) {
  std::unique_lock lock(Lock);
  follows_.erase(requestID);
}

bool DataChannelMap::Admits(const std::string& requestID, const DeliveryValue& input) const {
  const DataMessageWebsocket* event = input ? Get(*input) : nullptr;
  if (event == nullptr || event->Uid.empty()) return true;
  auto it = follows_.find(requestID);
  if (it == follows_.end() || it->second == nullptr) return true;
  // One key buffer per fan-out thread: no allocation per queue.
  thread_local std::string key;
  key.assign(event->TableID).append(1, '|').append(event->Uid);
  return it->second->count(key) != 0;
}

}  // namespace app::model::entity
