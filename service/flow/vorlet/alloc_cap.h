// The heap limit of a runtime applied when its thread allocates, not only
// when it checks: the process's malloc, calloc, realloc and free are wrapped
// here, and a large block (kCountedBytes or more) that the runtime's thread
// asks for is refused, as the system refuses memory, when it would take what
// the runtime holds past its limit. The engine then fails the operation with
// its out-of-memory error, before the memory is taken: one string operation
// (toUpperCase, join, JSON.stringify, repeat, a flattened concatenation) or
// one array buffer cannot pass the limit. Smaller blocks are not counted:
// the checks at the engine's interrupts bound them.
//
// A counted block is a mapping of its own, laid out as the C library lays
// out the blocks it maps (so malloc_usable_size and the library itself know
// it), and is found by its address when it is freed, on any thread.
// Aligned allocations (memalign and the like) are not counted.
//
// Threads: a Ledger is shared by its runtime's thread, which alone is
// counted against it (Count), and any thread that frees one of its blocks
// (the engine sweeps on helper threads); its counts are atomic. SetOther is
// called on the runtime's thread.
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
// on (null: no longer).
void Count(Ledger* ledger);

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

}  // namespace service::flow::vorlet
