// The delivery queue of one subscriber: what its fan-outs offered and its
// connection has not written yet. An offer never waits, so no fan-out (and
// no queue handler behind it) waits on one subscriber:
// - a frame that finds room (fewer than `Capacity` frames queued, and its
//   weight within `QueueBytes` with theirs; an empty queue takes any frame)
//   is in, and is delivered however late it is taken;
// - a frame that finds the queue full waits in the overflow, at most
//   `GiveUp` (3 s) from its offer: it moves in when the consumer takes a
//   frame and it is the overflow's oldest, and is dropped (counted) when its
//   time runs out first. An expired frame is noticed by the next offer or
//   take, so none of it needs a timer or a task;
// - the overflow holds at most `OverflowBytes`; a frame that does not fit
//   is dropped, counted, and the subscriber is behind for good;
// - a subscriber whose overflow keeps losing frames without ever being
//   drained (a frame finding room, or the overflow's last frame moving in)
//   for `BehindLimit` is behind for good, however much it still reads.
// Behind for good: the queue closes and `on_behind` runs once, so the
// connection is cut. A client that stops reading altogether is cut by the
// connection's write bound, or sooner by the behind limit while frames for
// it keep coming and expiring.
//
// Threads: Offer from any thread (the fan-outs); one consumer (the
// connection's strand) takes. A notification runs on the thread that made
// the change, after the lock is released; it must only hand the news on. A
// registration that is cancelled is never called after its Cancel returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/util/queue/fifo.h"
#include "service/util/queue/notify.h"

namespace app::model::entity {

class Delivery;
using DeliveryValue = std::shared_ptr<const Delivery>;

struct DeliveryLimits {
  std::size_t Capacity = 2500;                   // frames queued
  std::size_t QueueBytes = 16u << 20;            // what the frames queued weigh (one frame at least)
  std::size_t OverflowBytes = 64u << 20;         // beyond the queue, bytes kept
  std::chrono::milliseconds GiveUp{3000};        // a frame waiting longer for room is dropped
  std::chrono::milliseconds BehindLimit{10000};  // losing frames this long without draining closes
};

class DeliveryQueue {
 public:
  using Notify = service::util::queue::Notify;
  enum class Offered { kQueued, kClosed, kDropped };
  struct Counters {
    std::uint64_t Expired = 0;     // dropped after waiting GiveUp for room
    std::uint64_t Overflowed = 0;  // dropped: no room in the overflow
  };

  using Time = std::chrono::steady_clock::time_point;
  using Clock = Time (*)();

  // `now`: the clock of the give-up and the behind limit (tests age frames
  // with their own).
  explicit DeliveryQueue(DeliveryLimits limits, Clock now = &std::chrono::steady_clock::now);
  explicit DeliveryQueue(std::size_t capacity) : DeliveryQueue(DeliveryLimits{.Capacity = capacity}) {}
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Runs once, on the thread that finds it, when the subscriber falls behind
  // for good; set before the queue is offered to.
  void OnBehind(Notify on_behind) { on_behind_ = std::move(on_behind); }

  Offered Offer(const DeliveryValue& value);

  // The oldest frame (its place goes to the overflow's oldest frame still in
  // time), or none; then registers `ready`, to run once when a frame arrives
  // or the queue closes (at once, on this thread, for a closed queue).
  // `closed` tells whether it was closed then.
  std::optional<DeliveryValue> TakeOrNotify(Notify ready, bool* closed = nullptr);
  void CancelTakeNotify();
  std::optional<DeliveryValue> TryTake() { return TakeOrNotify(nullptr); }
  // Waits up to `timeout` for a frame (for threads, not event loops).
  std::optional<DeliveryValue> Poll(std::chrono::milliseconds timeout);
  std::optional<DeliveryValue> Take() { return Poll(std::chrono::hours(24 * 365)); }

  // Refuses every later offer and wakes the consumer; queued frames can still
  // be taken.
  void Close();
  bool Closed() const;
  // Whether it closed because the subscriber fell behind for good.
  bool Behind() const;
  std::size_t Size() const;
  // What the frames queued and waiting in the overflow weigh.
  std::size_t Bytes() const;
  Counters Stats() const;

 private:
  struct Waiting {
    DeliveryValue value;
    Time deadline;
  };
  // Drops the overflow's expired head frames, counting them in `expired`;
  // true when the subscriber fell behind for good by that (the first time,
  // when on_behind_ is to run once the lock is released). With mu_ held.
  bool ExpireLocked(Time now, std::uint64_t& expired);
  // Marks the subscriber behind for good (and the queue closed); true the
  // first time, when on_behind_ is to run once the lock is released.
  bool FallBehindLocked();
  void RunTakeWaiter(std::unique_lock<std::mutex>& lock);
  // Whether a frame of `bytes` finds room in the queue. With mu_ held.
  bool RoomLocked(std::size_t bytes) const;

  const DeliveryLimits limits_;
  const Clock now_;
  Notify on_behind_;
  mutable std::mutex mu_;
  // Frames, the close and the end of a notification: one condition for all
  // three, since every idle connection holds one.
  std::condition_variable changed_;
  service::util::queue::Fifo<DeliveryValue> items_;  // in: at most Capacity frames, QueueBytes
  std::size_t items_bytes_ = 0;
  // Waiting for room, oldest first (so by deadline); never holds a frame
  // while items_ has room.
  service::util::queue::Fifo<Waiting> overflow_;
  std::size_t overflow_bytes_ = 0;
  Time behind_since_{};  // the first expiry since the overflow was last drained
  bool behind_ = false;
  bool closed_ = false;
  Notify take_waiter_;
  int notifying_ = 0;
  Counters counters_;
};

}  // namespace app::model::entity
