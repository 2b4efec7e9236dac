// Writes that found the database unreachable (online-status changes, API
// permission records), held per key until a write of that key gets through.
// The record refresh's once-a-second job tries them again; a new write of a
// key takes along what the key holds. What is held is bounded by bytes: a
// write beyond the budget is dropped, counted and warned about once a second.
//
// Threads: any. A key has one writer at a time, the holder of its lease:
// Acquire waits while another holds it (a write in flight, bounded by the
// call's deadline), TryAcquire passes it by. The held value is touched only
// under its key's lease.
//
// For the stop's counts each key also says how many writes (units) it holds
// and how many of them a write cut on the server may have applied; while its
// lease is out, every unit it counts is in the holder's hands, on its way to
// the server, and not known.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/json/value.h"
#include "service/logger/drop_count.h"

namespace app::api {

// A failure that says nothing of the write itself (no connection, the
// deadline, the server refusing every write: gormdb::RefusalOf), as opposed
// to a refusal of the record: the write may succeed later.
bool Unreachable(const std::exception& e);
// An unreachable failure of a write cut while it was on the server: the
// server may still apply it, so it counts as not known rather than not written.
bool MayBeWritten(const std::exception& e);

// What memory takes as the allocator gives it out, for the byte bounds: a
// block of n bytes is a chunk of n plus a word, in steps of 16 bytes, at
// least 32.
constexpr std::size_t Chunk(std::size_t n) {
  const std::size_t c = (n + sizeof(std::size_t) + 15) / 16 * 16;
  return c < 32 ? 32 : c;
}
// A tree node of an object: four words beside its key and value.
inline constexpr std::size_t kTreeNode = 4 * sizeof(void*) + sizeof(std::string) + sizeof(service::json::Value);
// The block a text holds beyond its own object (none for a short one).
std::size_t HeapBytes(const std::string& s);
// What a value takes in memory, its own node and the blocks it points to.
std::size_t ValueBytes(const service::json::Value& v);

// The online-status change of one record that waits for the database: the
// fields to write (of all the changes held, the later wins field by field)
// and the record as the cache gave it with the latest change.
struct OnlineChange {
  std::string Project;
  std::string Table;
  std::string Record;
  service::json::Value Fields = service::json::Value::object();
  service::json::Value Old;
  bool MayBeWritten = false;  // a write of it was cut on the server
};
std::size_t OnlineChangeBytes(const OnlineChange& c);

template <class T>
class HeldWrites {
  struct Slot {
    T value{};
    std::size_t bytes = 0;  // 0: nothing held, the slot goes with its lease
    std::size_t units = 0;    // the writes held (or taken in hand by the holder)
    std::size_t unknown = 0;  // of them, those that may be applied
    bool busy = false;
    std::size_t waiting = 0;  // in Acquire: the slot stays for them
  };

 public:
  // The key's held value, the key's writes to the holder alone.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), it_(o.it_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->Release(it_);
    }
    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return it_->second.value; }
    T* operator->() const { return &it_->second.value; }
    // What the held value weighs now (0: nothing is held any more). False,
    // with the drop counted, when more would take what all keys hold over the
    // budget (unless nothing was held): the caller then leaves out what it
    // meant to add.
    bool Weigh(std::size_t bytes) { return owner_->Weigh(it_, bytes); }
    std::size_t Bytes() const { return it_->second.bytes; }
    // Takes writes in hand from elsewhere: take() moves them (out of a
    // queue whose count the stop takes inside Count's `also`) and returns how
    // many units the key holds from then on. Under the lock of the counts,
    // so no count sees a write in both places or in neither.
    template <class F>
    void Adopt(F&& take) {
      std::lock_guard lock(owner_->mu_);
      it_->second.units = take();
    }
    // What the held value counts once this holder is done with it.
    void Count(std::size_t units, std::size_t unknown) {
      std::lock_guard lock(owner_->mu_);
      it_->second.units = units;
      it_->second.unknown = std::min(unknown, units);
    }

   private:
    friend class HeldWrites;
    using Iter = typename std::map<std::string, Slot>::iterator;
    Lease(HeldWrites* owner, Iter it) : owner_(owner), it_(it) {}
    HeldWrites* owner_ = nullptr;
    Iter it_{};
  };

  // dropped: the drop warning, with %d for the count since the last line and
  // %d for the total.
  HeldWrites(std::size_t budget_bytes, const char* dropped) : budget_(budget_bytes), dropped_(dropped) {}
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  Lease Acquire(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = slots_.try_emplace(key).first;
    ++it->second.waiting;
    free_.wait(lock, [&] { return !it->second.busy; });
    --it->second.waiting;
    it->second.busy = true;
    return Lease(this, it);
  }
  // None when the key holds nothing or its lease is out.
  Lease TryAcquire(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || it->second.busy || it->second.bytes == 0) return Lease();
    it->second.busy = true;
    return Lease(this, it);
  }
  // The keys that hold something.
  std::vector<std::string> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [key, slot] : slots_) {
      if (slot.bytes > 0) keys.push_back(key);
    }
    return keys;
  }
  std::size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // The units held: certainly not written (held, no write of them cut on
  // the server) and not known (cut on the server, or under a lease: in
  // flight). also() runs under the same lock, for the count of a queue that
  // writes leave through Adopt.
  struct Tally {
    std::size_t lost = 0;
    std::size_t unknown = 0;
  };
  template <class F>
  Tally Count(F&& also) const {
    std::lock_guard lock(mu_);
    also();
    Tally t;
    for (const auto& [key, slot] : slots_) {
      if (slot.busy) {
        t.unknown += slot.units;
      } else {
        t.unknown += slot.unknown;
        t.lost += slot.units - slot.unknown;
      }
    }
    return t;
  }
  std::uint64_t Dropped() const { return dropped_.Total(); }

 private:
  using Iter = typename Lease::Iter;
  bool Weigh(Iter it, std::size_t bytes) {
    std::lock_guard lock(mu_);
    Slot& s = it->second;
    const std::size_t others = bytes_ - s.bytes;
    // The first write held is always kept, whatever it weighs.
    if (bytes > s.bytes && bytes_ > 0 && others + bytes > budget_) {
      dropped_.Add();
      return false;
    }
    bytes_ = others + bytes;
    s.bytes = bytes;
    return true;
  }
  void Release(Iter it) {
    T gone{};
    {
      std::lock_guard lock(mu_);
      Slot& s = it->second;
      s.busy = false;
      if (s.bytes == 0) {
        s.units = s.unknown = 0;
        std::swap(gone, s.value);  // freed outside the lock
        if (s.waiting == 0) slots_.erase(it);
      }
    }
    free_.notify_all();
  }

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::condition_variable free_;
  std::map<std::string, Slot> slots_;
  std::size_t bytes_ = 0;
  service::logger::DropCount dropped_;
};

}  // namespace app::api
