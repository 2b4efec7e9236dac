// The subscription registries: for each project, the delivery queue of every
// connection subscribed to one kind, under the connection's request id.
//
// Threads: shared by every connection task and every queue handler task.
// `Lock` guards both levels of `Data`: Store and Delete take it for writing;
// Range takes it for reading while it offers to every queue of the project.
// An offer never waits (delivery_queue.h says what a full queue does), so a
// fan-out holds the lock only for the offers themselves. A writer waiting
// holds later fan-outs back, so registering and leaving never starve under a
// stream of events. A connection deletes its queue first (which waits for
// the fan-outs in progress) and closes it after. A fan-out never writes to a
// socket: it only offers to queues; the connection drains its own queue on
// its own strand.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/app/model/entity/compute.h"
#include "internal/app/model/entity/delivery_queue.h"
#include "internal/app/model/entity/driver_log.h"
#include "internal/app/model/entity/message.h"
#include "internal/app/model/entity/websocket.h"
#include "service/json/value.h"
#include "service/web/engine/text_pieces.h"

namespace app::model::entity {

// What a delivery weighs in a subscriber's overflow besides its message.
inline constexpr std::size_t kDeliveryOverhead = 256;

// One event as every subscriber of a fan-out sees it: one immutable value
// shared by all of them, never copied per subscriber, with the time it
// reached the service (a token check begun after it covers it), what it
// weighs (the decoded value, at least its message's size, and what was
// made of it, its frame or its fields' encodings, held beside the value; a
// queue and its overflow count it) and the text the subscribers write of
// it, made by the first one that needs it. Its registry's type reads the
// value (ChannelMap<T>::Get).
class Delivery {
 public:
  template <class T>
  explicit Delivery(T value, std::size_t bytes = 0)
      : Value(std::move(value)),
        Arrived(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()),
        bytes_(bytes + kDeliveryOverhead) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  const std::any Value;
  const std::int64_t Arrived;  // steady clock, nanoseconds
  std::size_t Bytes() const { return bytes_; }
  // What was made of the value weighs `bytes`, held beside it. Once, before
  // it is offered (its fan-out's thread).
  void Weigh(std::size_t bytes) const { bytes_ += bytes; }

  // What `make` returns on the first call; every later call, from any thread,
  // gets the same text, one for every subscriber (a connection's write keeps
  // it alive). Only for texts that are the same for every subscriber. A
  // throw leaves it unmade.
  template <class F>
  const service::web::engine::SharedText& Text(F&& make) const {
    std::call_once(text_once_,
                   [&] { text_ = service::web::engine::SharedText(std::make_shared<const std::string>(make())); });
    return text_;
  }

 private:
  mutable std::size_t bytes_;
  mutable std::once_flag text_once_;
  mutable service::web::engine::SharedText text_;
};

// Builds the shared value of an event, stamped with the time now; `bytes`:
// what the value holds (at least the size of the message it came from, more
// where decoding grew its texts). `released`, when given, runs on the
// thread of the last holder once it lets the value go.
template <class T>
DeliveryValue MakeDelivery(T value, std::size_t bytes = 0, void (*released)() = nullptr) {
  if (released == nullptr) return std::make_shared<const Delivery>(std::move(value), bytes);
  return DeliveryValue(new Delivery(std::move(value), bytes), [released](const Delivery* d) {
    delete d;
    released();
  });
}

// A read/write lock that lets a waiting writer in before later readers, so
// that continuous fan-outs cannot keep a Store or Delete out (glibc's
// std::shared_mutex prefers readers). Meets the SharedMutex requirements:
// use it with std::shared_lock and std::unique_lock.
class WriterFirstMutex {
 public:
  void lock() {
    std::unique_lock g(mu_);
    ++writers_waiting_;
    cv_.wait(g, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard g(mu_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard g(mu_);
      writer_ = false;
    }
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard g(mu_);
    if (writer_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard g(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }
  // Writers blocked in lock() right now (lets a test see a writer waiting).
  int WritersWaiting() {
    std::lock_guard g(mu_);
    return writers_waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// The shape every registry shares; what its values are is the typed
// registry's business (ChannelMap<T>).
class ChannelMapBase {
 public:
  ChannelMapBase() = default;
  ChannelMapBase(const ChannelMapBase&) = delete;
  ChannelMapBase& operator=(const ChannelMapBase&) = delete;
  virtual ~ChannelMapBase() = default;

  // Registers v under the project and request id, replacing a queue stored
  // under the same request id.
  void Store(const std::string& projectID, const std::string& k, std::shared_ptr<DeliveryQueue> v);
  // Removes the queue of the request id (does not close it); with `only`,
  // only when that is the queue stored there. The project's entry stays,
  // empty or not. Waits for the fan-outs in progress. The removals asked
  // while one waits for the lock are made together, after it: a storm of
  // connections leaving takes the lock a few times, not once each, so the
  // fan-outs of other projects, which wait behind each writer, are not held
  // once a connection.
  void Delete(const std::string& projectID, const std::string& k, const DeliveryQueue* only = nullptr);
  // Offers input to every queue of the project, without waiting: a queue
  // that is full keeps it in its overflow or drops it (delivery_queue.h).
  void Range(const std::string& projectID, const DeliveryValue& input);

  // The number of queues registered under the project (for tests and logs).
  std::size_t Count(const std::string& projectID) const;
  // Whether the request id is registered under the project.
  bool Contains(const std::string& projectID, const std::string& k) const;

  std::map<std::string, std::map<std::string, std::shared_ptr<DeliveryQueue>>> Data;
  mutable WriterFirstMutex Lock;

 private:
  struct Leaving {
    std::string project;
    std::string key;
    const DeliveryQueue* only;
  };
  // The removals asked and not yet made, and who makes them (Delete).
  std::mutex leaving_mu_;
  std::condition_variable leaving_cv_;
  std::vector<Leaving> leaving_;
  std::uint64_t leaving_asked_ = 0;  // removals asked so far
  std::uint64_t leaving_done_ = 0;   // of them, made
  bool leaving_busy_ = false;        // a Delete makes a batch now

 protected:
  // Whether a fan-out offers input to the queue of the request id at all;
  // called under Lock (read side). Every queue, unless a registry says less.
  virtual bool Admits(const std::string& requestID, const DeliveryValue& input) const {
    (void)requestID;
    (void)input;
    return true;
  }
};

// A registry whose fan-outs offer values of T only, so its connections read
// them as T (Get). ChannelMap<> takes values of any type.
template <class T = std::any>
class ChannelMap : public ChannelMapBase {
 public:
  using Value = T;
  ChannelMap() = default;
  using ChannelMapBase::Range;
  // Stamps the value with the time now and offers it (see Range above).
  void Range(const std::string& projectID, T input) { Range(projectID, MakeDelivery(std::move(input))); }

  // The value of a delivery taken from one of its queues; null when another
  // type was stored there by hand.
  static const T* Get(const Delivery& d) { return std::any_cast<T>(&d.Value); }
};

// The "data" registry: a subscription follows some records, and a fan-out
// offers a record's value only to the subscriptions that follow it (and a
// value without a record id to all, whose filter warns about it).
class DataChannelMap : public ChannelMap<DataMessageWebsocket> {
 public:
  // "table|record" of every record a subscription may get values of.
  using Records = std::unordered_set<std::string>;
  // What the subscription under the request id follows, set before its
  // Store and kept until Unfollow (after its Delete), and of those the
  // records it takes every field of (none when null). A queue stored without
  // it gets every value. Waits for the fan-outs in progress. The records
  // may be shared by the subscriptions that follow the same.
  void Follow(const std::string& requestID, std::shared_ptr<const Records> records,
              std::shared_ptr<const Records> whole = nullptr);
  void Unfollow(const std::string& requestID);
  // Whether a subscription of the project takes every field of the event's
  // record (its frame of every field is worth printing ahead).
  bool TakesEveryField(const std::string& projectID, const DataMessageWebsocket& event) const;
  // Whether a subscription of the project may get the event at all.
  bool Followed(const std::string& projectID, const DataMessageWebsocket& event) const;

 protected:
  bool Admits(const std::string& requestID, const DeliveryValue& input) const override;

 private:
  // Under Lock.
  bool AdmitsEvent(const std::string& requestID, const DataMessageWebsocket& event) const;
  std::unordered_map<std::string, std::shared_ptr<const Records>> follows_;  // under Lock
  std::unordered_map<std::string, std::shared_ptr<const Records>> whole_;    // under Lock
};

// The nine registries: one shape, one value type per kind.
using WarnChannelMap = ChannelMap<service::json::Value>;            // the warning
using LogChannelMap = ChannelMap<DriverLog>;
using NodeChannelMap = ChannelMap<service::json::Value>;            // the record change
using SystemVariableChannelMap = ChannelMap<service::json::Value>;  // the system variable
using HistoryComputedMap = ChannelMap<HistoryComputedMessageWebsocket>;
using ReportMap = ChannelMap<ReportWebsocket>;
using MessageChannelMap = ChannelMap<MessageWebsocket>;
using ComputeRecordMap = ChannelMap<ComputeRecordMessageWebsocket>;

}  // namespace app::model::entity
