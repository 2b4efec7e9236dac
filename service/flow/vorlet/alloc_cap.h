// The heap limit of a runtime counted where its thread allocates: the
// process's malloc, calloc, realloc, reallocarray, free, malloc_usable_size
// and the aligned family are wrapped here, and every block that a runtime's
// thread takes is counted against the runtime's ledger, whatever its size.
// The allocator cannot tell what is live, so it refuses nothing on that
// account: what a script holds is judged where a collection finds it (the
// runtime's interrupts, the end of a call, the engine's large-allocation
// failure callback). A ledger whose blocks and GC heap pass its limit asks
// the engine for an interrupt (its pressure function), where the runtime
// collects and stops a script that still holds more.
//
// Between two collection points one expression may take what it likes,
// garbage or not. That is bounded twice. A runtime may pass its limit by
// at most twice its limit for a moment. And the runtimes together hold at
// most a configured total (SetTotal) beyond what each holds once equipped
// (its base: the libraries, bounded by how many runtimes are kept): a
// runtime draws on the total as it grows, in pieces of an eighth of its
// limit at least, and gives back what it no longer holds at its next
// collection; an idle runtime keeps only what it still holds. A block past
// either bound is refused, as the system refuses memory; the engine then
// fails the operation with its "out of memory" (where it offers a retry
// after its large-allocation failure callback, the runtime collects there
// first, and the retried block meets what the collection gave back).
// The GC heap, which the engine maps itself, counts in the total as last
// measured (SetOther), whatever is left of it. A block of
// the engine's chunk allocator, which cannot fail safely (its
// regular-expression compiler ends the process), is never refused: it is
// counted, and the script is stopped at the interrupt that passing the
// limit asks for; after one, until the next collection, no small block is
// refused either.
//
// A counted block is a block of the C library with a prefix of our own: its
// ledger and its size, tagged with a bit that no size word of the library's
// blocks has (their sizes are multiples of 16). The block carries its
// ledger wherever the library moves it, so nothing is looked up and no lock
// is taken; other threads pay one test of the word that the library reads
// anyway. CapProblem() checks that layout once; where it does not hold,
// nothing is counted and the heap limit rests on the interrupts' checks of
// the engine's own counts.
// The aligned family (memalign, aligned_alloc, posix_memalign, valloc,
// pvalloc) is wrapped too, so that no allocator preloaded beside the
// library hands out blocks that our free would give to the library's: an
// alignment of up to 16 bytes is what malloc gives, counted the same; a
// larger one is the library's own block, not counted.
//
// Threads: a Ledger is shared by its runtime's thread, which alone is
// counted against it (Count), sets its pressure function and reports its
// collections, and any thread that frees or resizes one of its blocks (the
// engine sweeps on helper threads); its counts are atomic.
#pragma once

#include <cstddef>

namespace service::flow::vorlet {

class Ledger;

// A ledger of `limit` bytes. Released by ReleaseLedger; the blocks counted
// in it that are still alive keep it until they are freed.
Ledger* NewLedger(std::size_t limit);
void ReleaseLedger(Ledger* ledger);

// The calling thread's blocks are counted against `ledger` from now on
// (null: no longer). Does nothing while CapProblem() names a problem.
void Count(Ledger* ledger);

// Runs work(arg) on the calling thread, its blocks counted, and learns the
// engine's sites whose blocks are never refused (the engine cannot fail
// them safely), only counted: where its chunk allocator takes its chunks,
// seen in the work's blocks, and every site that the work allocates from
// after it calls LearnEverySite. Meant for the engine's first work in the
// process (its first context, its compilations); nothing else may free
// that work's blocks meanwhile.
void LearnUnrefusable(void (*work)(void*), void* arg);
void LearnEverySite();
// How many sites were learned.
std::size_t UnrefusableSites();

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
// GC heap, which the engine maps itself): it counts against the limit too.
// The ledger's thread.
void SetOther(Ledger* ledger, std::size_t bytes);

// The bytes of the ledger's live counted blocks.
std::size_t Counted(const Ledger* ledger);

// Called on the ledger's thread, from inside the allocator, the first time
// the ledger passes its limit after a collection: it may not allocate, lock
// or call back into the engine beyond asking for an interrupt.
using PressureFunc = void (*)(void* arg);
void SetPressure(Ledger* ledger, PressureFunc fn, void* arg);

// Whether the ledger passed its limit since the last Collected and is still
// past it: then the runtime collects and calls Collected (its thread).
bool CollectionDue(Ledger* ledger);

// Whether the ledger holds a quarter of its limit more than after its last
// collection: garbage, likely, of a call that ended within its limit, which
// the next call's large blocks would meet (its thread).
bool GarbageDue(Ledger* ledger);

// A collection has run and the runtime's other memory is measured (its
// thread): the room it drew beyond its limit goes back to the process.
void Collected(Ledger* ledger);

// What the ledger holds now is its runtime's own (its libraries, once it
// is equipped): the total counts what it holds beyond that. Until then the
// total counts none of its blocks (its thread).
void SetBase(Ledger* ledger);

// Whether a block was refused because the runtimes' total was in use, since
// the ledger's last collection or NewJob (its thread).
bool RefusedByTotal(const Ledger* ledger);
void NewJob(Ledger* ledger);

// The most that the ledgers together may hold beyond their bases, in bytes
// (SIZE_MAX, the start: no bound), and what they have been granted of it.
// A ledger draws on the total for what it holds beyond its base, in pieces
// of an eighth of its limit at least, and gives back what it no longer
// holds at its next collection.
void SetTotal(std::size_t bytes);
std::size_t Total();
std::size_t TotalGranted();

namespace detail {
// The layout check of CapProblem on blocks of `alloc`, for tests.
const char* LayoutProblem(void* (*alloc)(std::size_t), void (*release)(void*), std::size_t (*usable)(void*));
}  // namespace detail

}  // namespace service::flow::vorlet
