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

std::chrono::steady_clock::time_point ArrivalOf(const DeliveryValue& v) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(v->Arrived));
}

DeliveryLimits AtLeastOne(DeliveryLimits limits) {
  if (limits.Capacity == 0) limits.Capacity = 1;
  return limits;
}

}  // namespace

DeliveryQueue::DeliveryQueue(DeliveryLimits limits) : limits_(AtLeastOne(limits)) {}

DeliveryQueue::Offered DeliveryQueue::Offer(const DeliveryValue& value) {
  std::unique_lock lock(mu_);
  if (closed_) return Offered::kClosed;
  if (items_.size() < limits_.Capacity) {
    items_.push_back(value);
  } else if (overflow_bytes_ + value->Bytes <= limits_.OverflowBytes) {
    overflow_bytes_ += value->Bytes;
    overflow_.push_back(value);
  } else {
    ++counters_.Overflowed;
    const bool first = FallBehindLocked();
    RunTakeWaiter(lock);
    lock.unlock();
    OverflowDrops().Add();
    if (first && on_behind_) on_behind_();
    return Offered::kDropped;
  }
  changed_.notify_all();
  RunTakeWaiter(lock);
  return Offered::kQueued;
}

DeliveryValue DeliveryQueue::PopLocked() {
  DeliveryValue out = std::move(items_.front());
  items_.pop_front();
  if (!overflow_.empty()) {
    overflow_bytes_ -= overflow_.front()->Bytes;
    items_.push_back(std::move(overflow_.front()));
    overflow_.pop_front();
  }
  return out;
}

bool DeliveryQueue::FallBehindLocked() {
  if (behind_) return false;
  behind_ = true;
  closed_ = true;
  changed_.notify_all();
  return true;
}

std::optional<DeliveryValue> DeliveryQueue::TakeOrNotify(Notify ready, bool* closed) {
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t expired = 0;
  while (!items_.empty()) {
    DeliveryValue v = PopLocked();
    if (now - ArrivalOf(v) <= limits_.GiveUp) {
      lock.unlock();
      if (expired > 0) ExpiredDrops().Add(expired);
      return v;
    }
    ++expired;
    ++counters_.Expired;
    if (behind_since_ == std::chrono::steady_clock::time_point{}) behind_since_ = now;
    if (now - behind_since_ >= limits_.BehindLimit) {
      const bool first = FallBehindLocked();
      lock.unlock();
      ExpiredDrops().Add(expired);
      if (first && on_behind_) on_behind_();
      if (closed != nullptr) *closed = true;
      return std::nullopt;
    }
  }
  // Caught up: a later expiry starts a new count.
  behind_since_ = {};
  if (closed != nullptr) *closed = closed_;
  if (closed_) {
    lock.unlock();
    if (expired > 0) ExpiredDrops().Add(expired);
    if (ready) ready();
    return std::nullopt;
  }
  take_waiter_ = std::move(ready);
  lock.unlock();
  if (expired > 0) ExpiredDrops().Add(expired);
  return std::nullopt;
}

void DeliveryQueue::CancelTakeNotify() {
  std::unique_lock lock(mu_);
  if (take_waiter_) {
    take_waiter_ = nullptr;
    return;
  }
  changed_.wait(lock, [&] { return notifying_ == 0; });
}

std::optional<DeliveryValue> DeliveryQueue::Poll(std::chrono::milliseconds timeout) {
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

DeliveryQueue::Counters DeliveryQueue::Stats() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void DeliveryQueue::RunTakeWaiter(std::unique_lock<std::mutex>& lock) {
  if (!take_waiter_) return;
  service::util::queue::RunUnlocked(lock, notifying_, changed_, std::exchange(take_waiter_, nullptr));
}

}  // namespace app::model::entity
