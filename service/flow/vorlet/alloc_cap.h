// The heap limit of a runtime applied when its thread allocates, not only
// when it checks: the process's malloc, calloc, realloc, reallocarray, free,
// malloc_usable_size and the aligned family are wrapped here, and a large block
// (kCountedBytes or more) that the runtime's thread asks for is refused, as
// the system refuses memory, when it would take what the runtime holds past
// its limit and garbage cannot be the cause: the block alone passes the
// limit with what was live at the last collection (less what was freed
// since), or it would pass the limit by more than half of it. The engine
// then fails the operation with its out-of-memory error, before the memory
// is taken: one string operation (toUpperCase, join, JSON.stringify,
// repeat, a flattened concatenation) or one array buffer cannot pass the
// limit. A block past the limit that garbage may explain is taken, and the
// ledger is pressed (below): the collection at the next interrupt settles
// it, and the runtime stops a script that does hold more. Smaller blocks
// are not counted: the checks at the engine's interrupts bound them.
//
// A counted block is a block of the C library with a prefix of our own: its
// ledger and its size, tagged with a bit that no size word of the library's
// blocks has (their sizes are multiples of 16). The block carries its
// ledger wherever the library moves it, so nothing is looked up and no lock
// is taken; other threads pay one test of the word that the library reads
// anyway. CapProblem() checks that layout once; where it does not hold,
// nothing is counted and the heap limit rests on the interrupts' checks.
// The aligned family (memalign, aligned_alloc, posix_memalign, valloc,
// pvalloc) is wrapped too, so that no allocator preloaded beside the
// library hands out blocks that our free would give to the library's: an
// alignment of up to 16 bytes is what malloc gives, counted the same; a
// larger one is the library's own block, not counted.
//
// Garbage counts until the engine collects it. Passing the ledger's mark
// (three quarters of the way from what was live after the last collection
// to the limit), or the limit, presses the ledger: its pressure
// function, given by the runtime, asks the engine for an interrupt, where
// the runtime collects unless a collection of the engine's own has brought
// it back under the mark.
//
// Threads: a Ledger is shared by its runtime's thread, which alone is
// counted against it (Count) and alone sets its pressure function, and any
// thread that frees or resizes one of its blocks (the engine sweeps on
// helper threads); its counts are atomic.
#pragma once

#include <cstddef>

namespace service::flow::vorlet {

inline constexpr std::size_t kCountedBytes = std::size_t{1} << 20;

class Ledger;

// A ledger of `limit` bytes. Released by ReleaseLedger; the blocks counted
// in it that are still alive keep it until they are freed.
Ledger* NewLedger(std::size_t limit);
void ReleaseLedger(Ledger* ledger);

// The calling thread's large blocks are counted against `ledger` from now
// on (null: no longer). Does nothing while CapProblem() names a problem.
void Count(Ledger* ledger);

// Null when the C library's blocks are laid out as the counting relies on;
// else what is wrong. Checked once.
const char* CapProblem();

// While one lives, the calling thread's blocks are not counted: for the
// copies of a script's values that the host keeps after the call.
class Uncounted {
 public:
  Uncounted();
  ~Uncounted();
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;

 private:
  Ledger* saved_;
};

// What the runtime holds besides its counted blocks, as last measured (its
// GC heap and its small blocks): it counts against the limit too.
void SetOther(Ledger* ledger, std::size_t bytes);

// The bytes of the ledger's live counted blocks.
std::size_t Counted(const Ledger* ledger);

// Called on the ledger's thread, from inside the allocator, the first time
// the ledger is pressed after a collection: it may not allocate, lock or
// call back into the engine beyond asking for an interrupt.
using PressureFunc = void (*)(void* arg);
void SetPressure(Ledger* ledger, PressureFunc fn, void* arg);

// Whether the ledger was pressed since the last Collected and is still
// over its mark, or was asked for a block past the limit (its thread): then
// the runtime collects and calls Collected.
bool CollectionDue(Ledger* ledger);

// A collection has run and the runtime holds `live` bytes: the next mark is
// set from it and the pressure cleared.
void Collected(Ledger* ledger, std::size_t live);

namespace detail {
// The layout check of CapProblem on blocks of `alloc`, for tests.
const char* LayoutProblem(void* (*alloc)(std::size_t), void (*release)(void*), std::size_t (*usable)(void*));
}  // namespace detail

}  // namespace service::flow::vorlet
