/*
 * Keeps two FIFOs under one mutex: takes are served from items_, and overflow_ holds what waits
 * for room there. An offer goes to the first, or expires the second's late heads and then joins
 * it; a take pops the first and refills it from the second. The helpers called with the lock held
 * only change state and report a cut, and Offer and TakeOrNotify log and run on_behind_ after
 * unlocking.
 */
#include "internal/app/model/entity/delivery_queue.h"

#include <utility>

#include "internal/app/model/entity/channel_map.h"
#include "service/logger/drop_count.h"

namespace app::model::entity {

namespace {

service::logger::DropCount& ExpiredDrops() {
  static service::logger::DropCount count("订阅者的消息等待超时,已丢弃 %d 条(共 %d 条)");
  return count;
}

service::logger::DropCount& OverflowDrops() {
  static service::logger::DropCount count("订阅者的发送队列已满,已丢弃 %d 条(共 %d 条)");
  return count;
}

// RoomLocked lets an empty queue take one frame whatever the limits, so a capacity of 0 already
// means 1.
DeliveryLimits AtLeastOne(DeliveryLimits limits) {
  if (limits.Capacity == 0) limits.Capacity = 1;
  return limits;
}

}  // namespace

DeliveryQueue::DeliveryQueue(DeliveryLimits limits, Clock now) : limits_(AtLeastOne(limits)), now_(now) {}

DeliveryQueue::Offered DeliveryQueue::Offer(const DeliveryValue& value) {
  std::unique_lock lock(mu_);
  if (closed_) return Offered::kClosed;
  // Without the first test a light new frame could fit and overtake an older, heavier one still
  // waiting.
  if (overflow_.empty() && RoomLocked(value->Bytes())) {
    // Room, and nothing waits in the overflow: the subscriber has caught up.
    behind_since_ = {};
    items_bytes_ += value->Bytes();
    items_.push_back(value);
    changed_.notify_all();
    RunTakeWaiter(lock);
    return Offered::kQueued;
  }
  const Time now = now_();
  std::uint64_t expired = 0;
  // Expiry comes before the size test because it frees overflow bytes; it may also close the
  // queue, hence the second look at closed_.
  bool cut = ExpireLocked(now, expired);
  bool overflowed = false;
  Offered out = Offered::kClosed;
  if (!closed_) {
    if (overflow_bytes_ + value->Bytes() <= limits_.OverflowBytes) {
      overflow_bytes_ += value->Bytes();
      overflow_.push_back(Waiting{value, now + limits_.GiveUp});
      out = Offered::kQueued;
    } else {
      ++counters_.Overflowed;
      overflowed = true;
      cut = FallBehindLocked();
      out = Offered::kDropped;
    }
  }
  if (cut) RunTakeWaiter(lock);
  lock.unlock();
  if (expired > 0) ExpiredDrops().Add(expired);
  if (overflowed) OverflowDrops().Add();
  if (cut && on_behind_) on_behind_();
  return out;
}

bool DeliveryQueue::ExpireLocked(Time now, std::uint64_t& expired) {
  bool cut = false;
  while (!overflow_.empty() && now > overflow_.front().deadline) {
    Waiting& w = overflow_.front();
    // Behind: frames keep expiring, by their own deadlines (an expiry may be
    // noticed late), and the overflow has not drained meanwhile.
    if (behind_since_ == Time{}) behind_since_ = w.deadline;
    // The span runs between deadlines, not to the time of notice: deadlines of 3 s and 4 s both
    // noticed at 60 s span 1 s and do not cut.
    if (w.deadline - behind_since_ >= limits_.BehindLimit && FallBehindLocked()) cut = true;
    overflow_bytes_ -= w.value->Bytes();
    w.value.reset();  // the popped slot would keep it until the FIFO shifts
    overflow_.pop_front();
    ++expired;
    ++counters_.Expired;
  }
  return cut;
}

// True only once, so later expiries found by takes on the closed queue cannot run on_behind_
// again.
bool DeliveryQueue::FallBehindLocked() {
  if (behind_) return false;
  behind_ = true;
  closed_ = true;
  changed_.notify_all();
  return true;
}

std::optional<DeliveryValue> DeliveryQueue::TakeOrNotify(Notify ready, bool* closed) {
  std::unique_lock lock(mu_);
  if (items_.empty()) {  // and so is the overflow
    if (closed != nullptr) *closed = closed_;
    if (closed_) {
      lock.unlock();
      if (ready) ready();
      return std::nullopt;
    }
    // Replaces an earlier registration; the null that TryTake and Poll pass clears it.
    take_waiter_ = std::move(ready);
    return std::nullopt;
  }
  DeliveryValue out = std::move(items_.front());
  items_.pop_front();
  items_bytes_ -= out->Bytes();
  if (overflow_.empty()) return out;
  // The room goes to the oldest waiting frames still in time, in order, as
  // far as it reaches: they are in.
  std::uint64_t expired = 0;
  // Must precede the refill, or frames past their deadline would move in and be delivered.
  const bool cut = ExpireLocked(now_(), expired);
  while (!overflow_.empty() && RoomLocked(overflow_.front().value->Bytes())) {
    overflow_bytes_ -= overflow_.front().value->Bytes();
    items_bytes_ += overflow_.front().value->Bytes();
    items_.push_back(std::move(overflow_.front().value));
    overflow_.pop_front();
    // Reset only by a move: an overflow emptied by expiry alone keeps its behind_since_, since
    // losing frames is not catching up.
    if (overflow_.empty()) behind_since_ = {};  // drained: caught up
  }
  lock.unlock();
  if (expired > 0) ExpiredDrops().Add(expired);
  if (cut && on_behind_) on_behind_();
  return out;
}

void DeliveryQueue::CancelTakeNotify() {
  std::unique_lock lock(mu_);
  if (take_waiter_) {
    take_waiter_ = nullptr;
    return;
  }
  // The notification has already left take_waiter_ and may be running on another thread, so this
  // waits for it to end.
  changed_.wait(lock, [&] { return notifying_ == 0; });
}

std::optional<DeliveryValue> DeliveryQueue::Poll(std::chrono::milliseconds timeout) {
  // Fixed once, so repeated wakeups do not extend the wait; it uses the real steady clock, not
  // now_.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool closed = false;
    if (auto v = TakeOrNotify(nullptr, &closed)) return v;
    std::unique_lock lock(mu_);
    if (closed_) return std::nullopt;
    if (items_.empty() && !changed_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
  }
}

// Leaves behind_ false and does not run on_behind_, unlike a cut.
void DeliveryQueue::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  changed_.notify_all();
  RunTakeWaiter(lock);
}

bool DeliveryQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DeliveryQueue::Behind() const {
  std::lock_guard lock(mu_);
  return behind_;
}

std::size_t DeliveryQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size() + overflow_.size();
}

std::size_t DeliveryQueue::Bytes() const {
  std::lock_guard lock(mu_);
  return items_bytes_ + overflow_bytes_;
}

bool DeliveryQueue::RoomLocked(std::size_t bytes) const {
  // A frame heavier than QueueBytes would otherwise never get in and would block the overflow
  // behind it.
  if (items_.empty()) return true;
  return items_.size() < limits_.Capacity && items_bytes_ + bytes <= limits_.QueueBytes;
}

DeliveryQueue::Counters DeliveryQueue::Stats() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void DeliveryQueue::RunTakeWaiter(std::unique_lock<std::mutex>& lock) {
  if (!take_waiter_) return;
  // The exchange empties the slot before the call, so one registration runs at most once.
  service::util::queue::RunUnlocked(lock, notifying_, changed_, std::exchange(take_waiter_, nullptr));
}

}  // namespace app::model::entity
