#include "service/flow/vorlet/alloc_cap.h"

#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

// The C library's own allocator, under the names it exports beside the
// public ones.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace service::flow::vorlet {

class Ledger {
 public:
  explicit Ledger(std::size_t limit) : limit_(limit) {}

  // `bytes` more for a block of the ledger's thread; false, taking nothing,
  // when that would pass the limit.
  bool Take(std::size_t bytes) {
    std::size_t now = counted_.load(std::memory_order_relaxed);
    do {
      const std::size_t other = other_.load(std::memory_order_relaxed);
      if (bytes > limit_ || now + other > limit_ - bytes) return false;
    } while (!counted_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  // A block grown on another thread is counted whatever the limit.
  void Add(std::size_t bytes) { counted_.fetch_add(bytes, std::memory_order_relaxed); }
  void Give(std::size_t bytes) { counted_.fetch_sub(bytes, std::memory_order_relaxed); }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void SetOther(std::size_t bytes) { other_.store(bytes, std::memory_order_relaxed); }
  std::size_t Counted() const { return counted_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> counted_{0};
  std::atomic<std::size_t> other_{0};
  std::atomic<int> refs_{1};  // the runtime's, and one per live block
};

namespace {

// A block's header as the C library writes it before the blocks it maps: the
// offset of the block's chunk in its mapping, then the chunk's size with the
// flag that says it is mapped. Every block of the library has the header.
constexpr std::size_t kHeader = 2 * sizeof(std::size_t);
constexpr std::size_t kMappedFlag = 2;

std::size_t* HeaderOf(void* block) { return static_cast<std::size_t*>(block) - 2; }
bool IsMapped(void* block) { return (HeaderOf(block)[1] & kMappedFlag) != 0; }

// The mapping that holds a block of `bytes`, whole pages; 0 when none can.
std::size_t MappingSize(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(getpagesize());
  if (bytes > SIZE_MAX - kHeader - page) return 0;
  return (bytes + kHeader + page - 1) / page * page;
}

void* Map(std::size_t total) {
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* header = static_cast<std::size_t*>(base);
  header[0] = 0;
  header[1] = total | kMappedFlag;
  return header + 2;
}

// The counted blocks by address: an open-addressed table under one lock,
// touched only by counted blocks and by the frees of mapped blocks (each of
// which costs a system call anyway). Plain data: usable before any
// constructor runs.
struct Entry {
  void* block;
  Ledger* ledger;
  std::size_t total;  // of its mapping
};
constexpr std::size_t kEntryBits = 15;
constexpr std::size_t kEntries = std::size_t{1} << kEntryBits;
Entry entries[kEntries];
std::size_t live_entries = 0;
std::mutex entries_mu;

std::size_t Home(const void* block) {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(block) >> 12) * 0x9E3779B97F4A7C15ull >>
                                  (64 - kEntryBits));
}

// Under entries_mu. Half full at most, so that probes stay short.
bool Insert(const Entry& e) {
  if (live_entries >= kEntries / 2) return false;
  std::size_t i = Home(e.block);
  while (entries[i].block != nullptr) i = (i + 1) & (kEntries - 1);
  entries[i] = e;
  ++live_entries;
  return true;
}

// Under entries_mu: the slot of block, or kEntries.
std::size_t Find(const void* block) {
  for (std::size_t i = Home(block);; i = (i + 1) & (kEntries - 1)) {
    if (entries[i].block == block) return i;
    if (entries[i].block == nullptr) return kEntries;
  }
}

// Under entries_mu: empties slot i, moving back the entries after it that
// would no longer be found.
void Erase(std::size_t i) {
  for (std::size_t j = (i + 1) & (kEntries - 1); entries[j].block != nullptr; j = (j + 1) & (kEntries - 1)) {
    const std::size_t home = Home(entries[j].block);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    entries[i] = entries[j];
    i = j;
  }
  entries[i] = Entry{};
  --live_entries;
}

bool TakeEntry(void* block, Entry* out) {
  std::lock_guard lock(entries_mu);
  const std::size_t i = Find(block);
  if (i == kEntries) return false;
  *out = entries[i];
  Erase(i);
  return true;
}

thread_local Ledger* counted_here __attribute__((tls_model("initial-exec"))) = nullptr;

void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

// A block of `bytes` counted against the ledger, in a mapping of its own.
void* CountedBlock(Ledger* ledger, std::size_t bytes) {
  const std::size_t total = MappingSize(bytes);
  if (total == 0 || !ledger->Take(total)) return Refused();
  void* block = Map(total);
  if (block == nullptr) {
    ledger->Give(total);
    return Refused();
  }
  bool kept = false;
  {
    std::lock_guard lock(entries_mu);
    kept = Insert(Entry{block, ledger, total});
  }
  if (!kept) {
    // No room to find it again: an uncounted block of the C library instead.
    munmap(HeaderOf(block), total);
    ledger->Give(total);
    return __libc_malloc(bytes);
  }
  ledger->Ref();
  return block;
}

// A counted block resized in place or moved by the system, its entry and
// its ledger following; null (the block unchanged) when that is refused.
void* ResizeCounted(void* block, std::size_t bytes) {
  Entry e{};
  {
    std::lock_guard lock(entries_mu);
    const std::size_t i = Find(block);
    e = entries[i];
  }
  const std::size_t total = MappingSize(bytes);
  if (total == 0) return Refused();
  if (total == e.total) return block;
  if (total > e.total) {
    if (e.ledger == counted_here) {
      if (!e.ledger->Take(total - e.total)) return Refused();
    } else {
      e.ledger->Add(total - e.total);
    }
  }
  void* base = mremap(HeaderOf(block), e.total, total, MREMAP_MAYMOVE);
  if (base == MAP_FAILED) {
    if (total > e.total) e.ledger->Give(total - e.total);
    return Refused();
  }
  if (total < e.total) e.ledger->Give(e.total - total);
  auto* header = static_cast<std::size_t*>(base);
  header[1] = total | kMappedFlag;
  void* moved = header + 2;
  std::lock_guard lock(entries_mu);
  Erase(Find(block));
  Insert(Entry{moved, e.ledger, total});  // the slot just freed is room
  return moved;
}

}  // namespace

Ledger* NewLedger(std::size_t limit) { return new Ledger(limit); }
void ReleaseLedger(Ledger* ledger) {
  if (ledger != nullptr) ledger->Unref();
}
void Count(Ledger* ledger) { counted_here = ledger; }
Uncounted::Uncounted() : saved_(counted_here) { counted_here = nullptr; }
Uncounted::~Uncounted() { counted_here = saved_; }
void SetOther(Ledger* ledger, std::size_t bytes) { ledger->SetOther(bytes); }
std::size_t Counted(const Ledger* ledger) { return ledger->Counted(); }

}  // namespace service::flow::vorlet

namespace vorlet = service::flow::vorlet;

extern "C" {

void* malloc(std::size_t bytes) noexcept {
  vorlet::Ledger* ledger = vorlet::counted_here;
  if (ledger == nullptr || bytes < vorlet::kCountedBytes) return __libc_malloc(bytes);
  return vorlet::CountedBlock(ledger, bytes);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  vorlet::Ledger* ledger = vorlet::counted_here;
  std::size_t bytes = 0;
  if (ledger == nullptr || __builtin_mul_overflow(count, size, &bytes) || bytes < vorlet::kCountedBytes) {
    return __libc_calloc(count, size);
  }
  return vorlet::CountedBlock(ledger, bytes);  // a fresh mapping is zeroed
}

void free(void* block) noexcept {
  if (block != nullptr && vorlet::IsMapped(block)) {
    vorlet::Entry e{};
    if (vorlet::TakeEntry(block, &e)) {
      munmap(vorlet::HeaderOf(block), e.total);
      e.ledger->Give(e.total);
      e.ledger->Unref();
      return;
    }
  }
  __libc_free(block);
}

void* realloc(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return malloc(bytes);
  if (bytes == 0) {
    free(block);
    return nullptr;
  }
  if (vorlet::IsMapped(block)) {
    bool counted = false;
    {
      std::lock_guard lock(vorlet::entries_mu);
      counted = vorlet::Find(block) != vorlet::kEntries;
    }
    if (counted) return vorlet::ResizeCounted(block, bytes);
  }
  vorlet::Ledger* ledger = vorlet::counted_here;
  if (ledger == nullptr || bytes < vorlet::kCountedBytes) return __libc_realloc(block, bytes);
  // A block of the library grows into a counted one.
  void* grown = vorlet::CountedBlock(ledger, bytes);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(malloc_usable_size(block), bytes));
  __libc_free(block);
  return grown;
}

}  // extern "C"
