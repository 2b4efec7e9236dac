#include "service/flow/vorlet/alloc_cap.h"

#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

// The C library's own allocator, under the names it exports beside the
// public ones. Declared as not throwing and reached through the global
// offset table, so that the wrappers' common path is one jump to them.
extern "C" {
__attribute__((noplt)) void* __libc_malloc(std::size_t size) noexcept;
__attribute__((noplt)) void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
__attribute__((noplt)) void* __libc_realloc(void* block, std::size_t size) noexcept;
__attribute__((noplt)) void __libc_free(void* block) noexcept;
__attribute__((noplt)) void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
__attribute__((noplt)) void* __libc_valloc(std::size_t size) noexcept;
__attribute__((noplt)) void* __libc_pvalloc(std::size_t size) noexcept;
}

namespace service::flow::vorlet {

namespace {

// The runtime's own hold on its ledger, kept in the same count as its
// blocks: the ledger goes when the count comes to nothing.
constexpr std::size_t kHold = std::size_t{1} << 62;

// How far a runtime may pass its limit for a moment, in limits: twice, as
// a reservation that the engine shrinks before use (JSON.stringify's, six
// times the text rounded up to a power of two) is twice the limit for a
// text of a quarter of it.
constexpr std::size_t kRoomPerLimit = 2;

// The runtimes' total: what the ledgers together may hold beyond their
// bases, and what they have been granted of it.
std::atomic<std::size_t> total_allowed{SIZE_MAX};
std::atomic<std::size_t> total_granted{0};

bool DrawTotal(std::size_t bytes) {
  const std::size_t allowed = total_allowed.load(std::memory_order_relaxed);
  std::size_t granted = total_granted.load(std::memory_order_relaxed);
  do {
    if (granted > allowed || bytes > allowed - granted) return false;
  } while (!total_granted.compare_exchange_weak(granted, granted + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

namespace {

// The engine's chunk allocator (its LifoAlloc), which its regular-expression
// compiler, parser and compilers take their working memory from, cannot be
// refused: the regular-expression compiler ends the process when one of its
// chunks is refused. Its call site is learned from the blocks it makes: a
// chunk begins with its header of three words, the next chunk (none yet),
// where its free part begins (after the header) and where it ends (the
// block's end). The engine's export of that allocator is inline, so the
// site is found in a run of the engine, not by name.
// Besides, every site that the engine's regular-expression compiler
// allocates from while it is learned: it has more than that allocator that
// it cannot fail.
// Written before the first runtime starts, read after.
constexpr std::size_t kMaxSites = 512;
const void* unrefusable[kMaxSites];
std::atomic<std::size_t> unrefusable_count{0};

void AddSite(const void* caller) {
  const std::size_t n = unrefusable_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    if (unrefusable[i] == caller) return;
  }
  if (n == kMaxSites) return;
  unrefusable[n] = caller;
  unrefusable_count.store(n + 1, std::memory_order_release);
}

struct Learning {
  bool every_site = false;
  bool chunk_found = false;
  const void* caller = nullptr;  // of the last block, which is checked at the next one
  const std::size_t* block = nullptr;
  std::size_t bytes = 0;
};
thread_local Learning* learning __attribute__((tls_model("initial-exec"))) = nullptr;

bool IsChunk(const std::size_t* block, std::size_t bytes) {
  constexpr std::size_t kHeader = 3 * sizeof(std::size_t);
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  return bytes >= 512 && block[0] == 0 && block[1] >= start + kHeader && block[1] <= start + bytes &&
         block[2] == start + bytes;
}

// The last block is checked now that its maker has written its header, and
// `block` is remembered in its place (null: none).
void Learn(const void* caller, const void* block, std::size_t bytes) {
  Learning& l = *learning;
  if (l.every_site && caller != nullptr) AddSite(caller);
  if (!l.chunk_found && l.block != nullptr && IsChunk(l.block, l.bytes)) {
    AddSite(l.caller);
    l.chunk_found = true;
  }
  l.caller = caller;
  l.block = static_cast<const std::size_t*>(block);
  l.bytes = bytes;
}

bool Refusable(const void* caller) {
  const std::size_t n = unrefusable_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (unrefusable[i] == caller) return false;
  }
  return true;
}

}  // namespace

class Ledger {
 public:
  explicit Ledger(std::size_t limit) : limit_(limit) {}

  // `bytes` more for a block of the ledger's thread; false, taking nothing,
  // when that passes the limit's room (kRoomPerLimit limits beyond it) or
  // the runtimes' total. A block that may not be refused is taken all the
  // same: the script is stopped at the interrupt it asks for.
  bool Take(std::size_t bytes, const void* caller) {
    const std::size_t held = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes - kHold;
    if (held <= limit_ && Granted(held)) return true;
    const bool in_room = held <= limit_ * (1 + kRoomPerLimit);
    if (!in_room || !Grant(held)) {
      // After a block that may not be refused, the engine is where it
      // cannot fail (compiling, and its compiler's sites are not all
      // learned): small blocks are not refused until its next collection.
      if (!(unrefused_ && bytes <= limit_ / 32) && Refusable(caller)) {
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        if (in_room) refused_by_total_ = true;
        return false;
      }
      unrefused_ = true;
      Force(held);
    }
    if (held > limit_ && !pressed_) {
      pressed_ = true;
      if (pressure_ != nullptr) pressure_(pressure_arg_);
    }
    return true;
  }
  // A block grown on another thread is counted whatever the limit.
  void Add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void Give(std::size_t bytes) {
    if (held_.fetch_sub(bytes, std::memory_order_acq_rel) == bytes) delete this;
  }
  // The runtime's thread is gone: its grant goes back, and the ledger
  // stays while one of its blocks lives.
  void Release() {
    total_granted.fetch_sub(grant_, std::memory_order_relaxed);
    grant_ = 0;
    Give(kHold + other_);
  }

  void SetOther(std::size_t bytes) {
    held_.fetch_add(bytes - other_, std::memory_order_relaxed);  // modulo 2^64: less as well as more
    other_ = bytes;
    // Measured, not asked for: it counts in the total whatever is left.
    Force(Held());
  }
  std::size_t Counted() const { return held_.load(std::memory_order_relaxed) - kHold - other_; }

  void SetBase() {
    base_ = Held();
    total_granted.fetch_sub(grant_, std::memory_order_relaxed);
    grant_ = 0;
  }

  void SetPressure(PressureFunc fn, void* arg) {
    pressure_ = fn;
    pressure_arg_ = arg;
  }
  bool CollectionDue() const { return pressed_ && Held() > limit_; }
  bool GarbageDue() const { return Held() > collected_ + limit_ / 4; }
  bool RefusedByTotal() const { return refused_by_total_; }
  void Collected() {
    // What is still held stays granted; the rest goes back to the total.
    const std::size_t held = Held();
    const std::size_t keep = std::min(grant_, Beyond(held));
    total_granted.fetch_sub(grant_ - keep, std::memory_order_relaxed);
    grant_ = keep;
    pressed_ = false;
    unrefused_ = false;
    refused_by_total_ = false;
    collected_ = held;
  }
  void NewJob() { refused_by_total_ = false; }

 private:
  // Until its base is set (its runtime equipped), a ledger's blocks are its
  // runtime's own, outside the total.
  static constexpr std::size_t kNoBase = SIZE_MAX / 4;

  std::size_t Held() const { return held_.load(std::memory_order_relaxed) - kHold; }
  std::size_t Beyond(std::size_t held) const { return held > base_ ? held - base_ : 0; }
  bool Granted(std::size_t held) const { return Beyond(held) <= grant_; }

  // Draws on the total for what `held` needs beyond the grant: at least an
  // eighth of the limit at a time, so that the process's count is touched
  // seldom.
  bool Grant(std::size_t held) {
    if (Granted(held)) return true;
    const std::size_t need = Beyond(held) - grant_;
    const std::size_t piece = std::max(need, limit_ / 8);
    if (DrawTotal(piece)) {
      grant_ += piece;
      return true;
    }
    if (piece == need || !DrawTotal(need)) return false;
    grant_ += need;
    return true;
  }
  // What `held` needs beyond the grant, drawn whatever the total has left.
  void Force(std::size_t held) {
    if (Granted(held)) return;
    const std::size_t need = Beyond(held) - grant_;
    total_granted.fetch_add(need, std::memory_order_relaxed);
    grant_ += need;
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{kHold};  // the hold, the live counted blocks and other_
  // The ledger's thread only.
  std::size_t other_ = 0;
  std::size_t base_ = kNoBase;
  std::size_t grant_ = 0;  // of the total, for what is held beyond the base
  bool pressed_ = false;
  std::size_t collected_ = 0;  // held after the last collection
  bool unrefused_ = false;  // since a block that may not be refused
  bool refused_by_total_ = false;  // since the job began or the last collection
  PressureFunc pressure_ = nullptr;
  void* pressure_arg_ = nullptr;
};

namespace {

// A counted block's prefix: its ledger, then what it took with kTag set.
// The word sits where the library
// keeps its own size word before a block, and no size of the library's has
// the tag: that tells a counted block from every other by the word before
// it.
struct Prefix {
  Ledger* ledger;
  std::size_t word;
};
static_assert(sizeof(Prefix) == 16, "the prefix keeps the library's 16-byte alignment");
constexpr std::size_t kTag = 8;

Prefix* PrefixOf(void* block) { return static_cast<Prefix*>(block) - 1; }
bool IsCounted(const void* block) { return (static_cast<const std::size_t*>(block)[-1] & kTag) != 0; }
std::size_t TakenBy(const Prefix* p) { return p->word & ~std::size_t{15}; }

// What a counted block of `bytes` takes, prefix included; 0 when no block
// can be that large.
std::size_t Taken(std::size_t bytes) {
  if (bytes > SIZE_MAX / 4) return 0;
  return (bytes + sizeof(Prefix) + 15) / 16 * 16;
}

// The library's malloc_usable_size, which the one here hides.
using UsableFunc = std::size_t (*)(void*);
std::atomic<UsableFunc> libc_usable{nullptr};

UsableFunc LibcUsable() {
  UsableFunc f = libc_usable.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<UsableFunc>(dlsym(RTLD_NEXT, "malloc_usable_size"));
    libc_usable.store(f, std::memory_order_release);
  }
  return f;
}

thread_local Ledger* counted_here __attribute__((tls_model("initial-exec"))) = nullptr;


void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

Prefix* Stamp(void* taken, Ledger* ledger, std::size_t total) {
  auto* p = static_cast<Prefix*>(taken);
  p->ledger = ledger;
  p->word = total | kTag;
  return p;
}

// A block of `bytes` counted against the ledger. A zeroed one is the
// library's calloc, which clears only what it reuses, as an uncounted one
// would: a mapping of our own per block had every call fault in fresh
// pages where the library reuses what the last call freed.
void* CountedBlock(Ledger* ledger, std::size_t bytes, bool zeroed, const void* caller) {
  const std::size_t total = Taken(bytes);
  if (total == 0 || !ledger->Take(total, caller)) return Refused();
  void* taken = zeroed ? __libc_calloc(1, total) : __libc_malloc(total);
  if (taken == nullptr) {
    ledger->Give(total);
    return Refused();
  }
  void* block = Stamp(taken, ledger, total) + 1;
  if (__builtin_expect(learning != nullptr, 0)) Learn(caller, block, bytes);
  return block;
}

// A counted block resized where it lives, its prefix moving with it; null
// (the block unchanged) when that is refused.
void* ResizeCounted(void* block, std::size_t bytes) {
  Prefix* p = PrefixOf(block);
  Ledger* ledger = p->ledger;
  const std::size_t old = TakenBy(p);
  const std::size_t total = Taken(bytes);
  if (total == 0) return Refused();
  if (total == old) return block;
  if (total > old) {
    if (ledger == counted_here) {
      if (!ledger->Take(total - old, nullptr)) return Refused();
    } else {
      ledger->Add(total - old);
    }
  }
  void* moved = __libc_realloc(p, total);
  if (moved == nullptr) {
    if (total > old) ledger->Give(total - old);
    return Refused();
  }
  if (total < old) ledger->Give(old - total);
  return Stamp(moved, ledger, total) + 1;
}

// Out of line: the common path of free stays a test and a jump.
__attribute__((noinline)) void FreeCounted(void* block) {
  if (learning != nullptr && learning->block == block) learning->block = nullptr;
  Prefix* p = PrefixOf(block);
  Ledger* ledger = p->ledger;
  const std::size_t total = TakenBy(p);
  __libc_free(p);
  ledger->Give(total);
}

}  // namespace

namespace detail {

const char* LayoutProblem(void* (*alloc)(std::size_t), void (*release)(void*), std::size_t (*usable)(void*)) {
  if (usable == nullptr) return "the C library's malloc_usable_size cannot be found";
  // Small blocks, blocks of the heap's top, and blocks the library maps.
  static constexpr std::size_t kSizes[] = {1, 8, 24, 100, 1000, 4096, 100000, 1u << 20, 40u << 20};
  const char* problem = nullptr;
  for (std::size_t bytes : kSizes) {
    void* block = alloc(bytes);
    if (block == nullptr) continue;
    const std::size_t word = static_cast<const std::size_t*>(block)[-1];
    if (reinterpret_cast<std::uintptr_t>(block) % 16 != 0) {
      problem = "the C library's blocks are not aligned to 16 bytes";
    } else if ((word & kTag) != 0 || (word & ~std::size_t{7}) < bytes) {
      problem = "the C library's blocks have no size word of their own before them";
    } else if (usable(block) < bytes) {
      problem = "the C library's malloc_usable_size is below what was asked for";
    }
    release(block);
    if (problem != nullptr) return problem;
  }
  return nullptr;
}

}  // namespace detail

Ledger* NewLedger(std::size_t limit) { return new Ledger(limit); }
void ReleaseLedger(Ledger* ledger) {
  if (ledger != nullptr) ledger->Release();
}

void LearnUnrefusable(void (*work)(void*), void* arg) {
  if (CapProblem() != nullptr) {
    work(arg);  // nothing counted, so nothing to learn; the work is still done
    return;
  }
  Ledger* ledger = NewLedger(SIZE_MAX / 8);
  Ledger* const saved = counted_here;
  Learning l;
  counted_here = ledger;
  learning = &l;
  work(arg);
  Learn(nullptr, nullptr, 0);
  learning = nullptr;
  counted_here = saved;
  ReleaseLedger(ledger);
}

void LearnEverySite() {
  if (learning != nullptr) learning->every_site = true;
}
std::size_t UnrefusableSites() { return unrefusable_count.load(std::memory_order_acquire); }

const char* CapProblem() {
#ifdef VESPRIN_NO_HEAP_LIMIT_ALLOCATOR
  return "built without the heap-limit allocator";
#else
  static const char* const problem = detail::LayoutProblem(__libc_malloc, __libc_free, LibcUsable());
  return problem;
#endif
}

void Count(Ledger* ledger) {
  if (ledger != nullptr && CapProblem() != nullptr) return;
  counted_here = ledger;
}
Uncounted::Uncounted() : saved_(counted_here) { counted_here = nullptr; }
Uncounted::~Uncounted() { counted_here = saved_; }
void SetOther(Ledger* ledger, std::size_t bytes) { ledger->SetOther(bytes); }
std::size_t Counted(const Ledger* ledger) { return ledger->Counted(); }
void SetPressure(Ledger* ledger, PressureFunc fn, void* arg) { ledger->SetPressure(fn, arg); }
bool CollectionDue(Ledger* ledger) { return ledger->CollectionDue(); }
bool GarbageDue(Ledger* ledger) { return ledger->GarbageDue(); }
void Collected(Ledger* ledger) { ledger->Collected(); }
void SetBase(Ledger* ledger) { ledger->SetBase(); }
bool RefusedByTotal(const Ledger* ledger) { return ledger->RefusedByTotal(); }
void NewJob(Ledger* ledger) { ledger->NewJob(); }
void SetTotal(std::size_t bytes) { total_allowed.store(bytes, std::memory_order_relaxed); }
std::size_t Total() { return total_allowed.load(std::memory_order_relaxed); }
std::size_t TotalGranted() { return total_granted.load(std::memory_order_relaxed); }

}  // namespace service::flow::vorlet

// Left out of a build whose malloc is a sanitizer's (VESPRIN_HEAP_LIMIT_ALLOCATOR).
#ifndef VESPRIN_NO_HEAP_LIMIT_ALLOCATOR

namespace vorlet = service::flow::vorlet;

extern "C" {

void* malloc(std::size_t bytes) noexcept {
  vorlet::Ledger* ledger = vorlet::counted_here;
  if (__builtin_expect(ledger == nullptr, 1)) return __libc_malloc(bytes);
  return vorlet::CountedBlock(ledger, bytes, false, __builtin_return_address(0));
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  vorlet::Ledger* ledger = vorlet::counted_here;
  std::size_t bytes = 0;
  if (__builtin_expect(ledger == nullptr, 1) || __builtin_mul_overflow(count, size, &bytes)) {
    return __libc_calloc(count, size);
  }
  return vorlet::CountedBlock(ledger, bytes, true, __builtin_return_address(0));
}

void free(void* block) noexcept {
  if (block != nullptr && vorlet::IsCounted(block)) {
    vorlet::FreeCounted(block);
    return;
  }
  __libc_free(block);
}

void* realloc(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return malloc(bytes);
  if (bytes == 0) {
    free(block);
    return nullptr;
  }
  if (vorlet::IsCounted(block)) return vorlet::ResizeCounted(block, bytes);
  vorlet::Ledger* ledger = vorlet::counted_here;
  if (ledger == nullptr) return __libc_realloc(block, bytes);
  // A block of the library grows into a counted one.
  void* grown = vorlet::CountedBlock(ledger, bytes, false, __builtin_return_address(0));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(vorlet::LibcUsable()(block), bytes));
  __libc_free(block);
  return grown;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

// The aligned family too: a block from another allocator's would reach the
// library's free through ours. Aligned to 16 bytes or less, a block is what
// malloc gives (counted like the rest); aligned more (rare), the library's
// own block, not counted.
void* memalign(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment <= 16) return malloc(bytes);
  return __libc_memalign(alignment, bytes);
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept { return memalign(alignment, bytes); }

int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  const int saved = errno;  // not set by this one
  void* block = memalign(alignment, bytes);
  errno = saved;
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t bytes) noexcept { return __libc_valloc(bytes); }
void* pvalloc(std::size_t bytes) noexcept { return __libc_pvalloc(bytes); }

std::size_t malloc_usable_size(void* block) noexcept {
  if (block == nullptr) return 0;
  if (vorlet::IsCounted(block)) return vorlet::TakenBy(vorlet::PrefixOf(block)) - sizeof(vorlet::Prefix);
  return vorlet::LibcUsable()(block);
}

}  // extern "C"

#endif  // VESPRIN_NO_HEAP_LIMIT_ALLOCATOR
