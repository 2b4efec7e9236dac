#include "service/flow/vorlet/alloc_cap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/vorlet/child_test.h"

namespace service::flow::vorlet {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Runs f on a thread of its own whose blocks count against `ledger`.
void CountedThread(Ledger* ledger, const std::function<void()>& f) {
  std::thread t([&] {
    Count(ledger);
    f();
    Count(nullptr);
  });
  t.join();
}

// The allocator is called through pointers, so that the compiler does not
// reason the calls away.
void* (*volatile Malloc)(std::size_t) = std::malloc;
void* (*volatile Calloc)(std::size_t, std::size_t) = std::calloc;
void* (*volatile Realloc)(void*, std::size_t) = std::realloc;
void (*volatile Free)(void*) = std::free;

// Asks how often the ledger was pressed.
std::atomic<int> pressed{0};
void CountPress(void*) { ++pressed; }

TEST(AllocCap, EveryBlockIsCountedAndPassingTheLimitAsksForACollection) {
  Ledger* ledger = NewLedger(64 * kMiB);
  CountedThread(ledger, [&] {
    SetPressure(ledger, CountPress, nullptr);
    pressed = 0;
    const std::size_t base = Counted(ledger);
    // Small blocks too.
    void* small = Malloc(100);
    ASSERT_NE(small, nullptr);
    EXPECT_GE(Counted(ledger), base + 100);
    EXPECT_GE(malloc_usable_size(small), 100u);
    Free(small);
    EXPECT_EQ(Counted(ledger), base);

    void* half = Malloc(32 * kMiB);
    ASSERT_NE(half, nullptr);
    std::memset(half, 1, 32 * kMiB);
    void* zeroed = Calloc(4, kMiB);
    ASSERT_NE(zeroed, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(zeroed);
    EXPECT_TRUE(std::all_of(bytes, bytes + 4 * kMiB, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(pressed.load(), 0);
    EXPECT_FALSE(CollectionDue(ledger));

    // What the runtime holds besides counts too: past the limit, the block
    // is taken all the same (it may be garbage that holds the runtime
    // there), and a collection is asked for once.
    SetOther(ledger, 20 * kMiB);
    void* more = Malloc(16 * kMiB);
    ASSERT_NE(more, nullptr) << "refused past the limit, with room beyond it";
    void* again = Malloc(kMiB);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pressed.load(), 1);
    EXPECT_TRUE(CollectionDue(ledger));
    // The collection found the runtime back within its limit.
    Free(more);
    SetOther(ledger, 0);
    Collected(ledger);
    EXPECT_FALSE(CollectionDue(ledger));
    Free(again);
    Free(zeroed);

    // Not counted while the host copies.
    {
      const Uncounted host;
      void* copy = Malloc(48 * kMiB);
      ASSERT_NE(copy, nullptr);
      EXPECT_LT(Counted(ledger), 40 * kMiB);
      Free(copy);
    }
    Free(half);
    EXPECT_EQ(Counted(ledger), base);
    SetPressure(ledger, nullptr, nullptr);
  });
  ReleaseLedger(ledger);
}

// Past its limit a runtime may hold twice its limit more until its next
// collection, and the runtimes together at most their total beyond their
// bases, drawn as they grow and given back at their collections; a block
// past either is refused, a refusal for the total told apart. Garbage of a
// quarter of the limit since the last collection asks for one. In a child
// process: the runtimes of other tests draw on the total too.
TEST(AllocCap, ARuntimePassesItsLimitByTwiceItAndTheRuntimesTogetherNotTheirTotal) {
  constexpr const char* kChild = "VORLET_ALLOC_CAP_TOTAL";
  if (std::getenv(kChild) == nullptr) {
    EXPECT_EQ(RunInChild({std::string(kChild) + "=1"}), "");
    return;
  }
  const std::size_t total = Total();
  const std::size_t granted = TotalGranted();
  SetTotal(granted + 200 * kMiB);
  Ledger* a = NewLedger(64 * kMiB);
  Ledger* b = NewLedger(64 * kMiB);
  std::vector<Ledger*> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(NewLedger(64 * kMiB));
  std::vector<void*> held;
  held.reserve(64);
  auto take = [&](std::size_t mib) {
    void* block = Malloc(mib * kMiB);
    if (block != nullptr) held.push_back(block);
    return block != nullptr;
  };
  auto drop = [&] {
    for (void* block : held) Free(block);
    held.clear();
  };
  for (Ledger* l : idle) CountedThread(l, [&] { SetBase(l); });
  CountedThread(a, [&] {
    SetBase(a);
    EXPECT_TRUE(take(60));
    EXPECT_TRUE(take(100)) << "a block larger than the limit, within twice it beyond";
    EXPECT_FALSE(take(40)) << "past twice the limit beyond it, idle ledgers beside";
    EXPECT_FALSE(RefusedByTotal(a));
    EXPECT_GT(TotalGranted(), granted + 159 * kMiB);
  });
  CountedThread(b, [&] {
    SetBase(b);
    EXPECT_TRUE(take(30));
    EXPECT_FALSE(take(30)) << "within the limit, past the total";
    EXPECT_TRUE(RefusedByTotal(b));
    NewJob(b);
    EXPECT_FALSE(RefusedByTotal(b));
    EXPECT_TRUE(take(2)) << "within the total";
  });
  // The runtime collects: what it no longer holds goes back.
  CountedThread(a, [&] {
    drop();
    Collected(a);
    EXPECT_LT(TotalGranted(), granted + 40 * kMiB);
    EXPECT_TRUE(take(60)) << "the total given back";
    // Measured, the GC heap counts in the total whatever is left of it.
    SetOther(a, 150 * kMiB);
    EXPECT_GT(TotalGranted(), granted + 200 * kMiB);
    SetOther(a, 0);
    drop();
    Collected(a);
    EXPECT_TRUE(take(15));
    EXPECT_FALSE(GarbageDue(a));
    EXPECT_TRUE(take(2));
    EXPECT_TRUE(GarbageDue(a)) << "a quarter of the limit more than after the collection";
    drop();
    Collected(a);
  });
  ReleaseLedger(a);
  ReleaseLedger(b);
  for (Ledger* l : idle) ReleaseLedger(l);
  EXPECT_EQ(Total(), granted + 200 * kMiB) << "ledgers add nothing to the total";
  EXPECT_EQ(TotalGranted(), granted);
  SetTotal(total);
}

// A block as the engine's chunk allocator makes it: its header of three
// words (the next chunk, where its free part starts, where it ends).
__attribute__((noinline)) void* NewChunk(std::size_t bytes) {
  auto* words = static_cast<std::uintptr_t*>(Malloc(bytes));
  if (words != nullptr) {
    const auto start = reinterpret_cast<std::uintptr_t>(words);
    words[0] = 0;
    words[1] = start + 3 * sizeof(std::uintptr_t);
    words[2] = start + bytes;
  }
  return words;
}

// The engine cannot fail a chunk of its chunk allocator safely: once that
// site is learned, its blocks are never refused, and from one let through
// past the room until the next collection no block of up to a 32nd of the
// limit is (the engine is still where it cannot fail).
TEST(AllocCap, TheChunksOfTheEnginesChunkAllocatorAreNeverRefused) {
  static void* learned = nullptr;
  const std::size_t sites = UnrefusableSites();
  LearnUnrefusable([](void*) { learned = NewChunk(4096); }, nullptr);
  Free(learned);
  EXPECT_EQ(UnrefusableSites(), sites + 1);
  Ledger* a = NewLedger(16 * kMiB);
  std::vector<void*> held;
  held.reserve(8);
  auto drop = [&] {
    for (void* block : held) Free(block);
    held.clear();
  };
  CountedThread(a, [&] {
    held.push_back(Malloc(12 * kMiB));
    const std::size_t past = 3 * 16 * kMiB;
    EXPECT_EQ(Malloc(past), nullptr) << "a block past the room";
    held.push_back(NewChunk(past));
    EXPECT_NE(held.back(), nullptr) << "a chunk past the room";
    held.push_back(Malloc(kMiB / 4));
    EXPECT_NE(held.back(), nullptr) << "a small block after the chunk";
    EXPECT_EQ(Malloc(kMiB), nullptr) << "a larger block after the chunk";
    drop();
    Collected(a);
    held.push_back(Malloc(12 * kMiB));
    EXPECT_EQ(Malloc(past), nullptr) << "a block past the room after the collection";
    drop();
    Collected(a);
  });
  ReleaseLedger(a);
}

TEST(AllocCap, ResizedBlocksKeepTheirBytesAndTheirCount) {
  Ledger* ledger = NewLedger(64 * kMiB);
  CountedThread(ledger, [&] {
    // A block grows, shrinks and is refused growth past the limit's room.
    const std::size_t base = Counted(ledger);
    auto* text = static_cast<char*>(Malloc(1000));
    ASSERT_NE(text, nullptr);
    std::memset(text, 'a', 1000);
    text = static_cast<char*>(Realloc(text, 2 * kMiB));
    ASSERT_NE(text, nullptr);
    EXPECT_GE(Counted(ledger), 2 * kMiB);
    EXPECT_EQ(std::string(text, 1000), std::string(1000, 'a'));
    text[2 * kMiB - 1] = 'z';
    text = static_cast<char*>(Realloc(text, 40 * kMiB));
    ASSERT_NE(text, nullptr);
    EXPECT_GE(Counted(ledger), 40 * kMiB);
    EXPECT_EQ(text[0], 'a');
    EXPECT_EQ(text[2 * kMiB - 1], 'z');
    EXPECT_EQ(Realloc(text, 3 * 64 * kMiB + kMiB), nullptr) << "past twice the limit beyond it";
    EXPECT_EQ(text[2 * kMiB - 1], 'z') << "a refused growth leaves the block";
    text = static_cast<char*>(Realloc(text, 3 * kMiB));
    ASSERT_NE(text, nullptr);
    EXPECT_LT(Counted(ledger), base + 4 * kMiB);
    EXPECT_EQ(text[2 * kMiB - 1], 'z');
    Free(text);
    EXPECT_EQ(Counted(ledger), base);
  });
  ReleaseLedger(ledger);
}

TEST(AllocCap, BlocksFreedOnOtherThreadsGiveTheirBytesBack) {
  Ledger* ledger = NewLedger(4096 * kMiB);
  std::vector<void*> blocks;
  blocks.reserve(2000);
  CountedThread(ledger, [&] {
    for (int i = 0; i < 2000; ++i) {
      void* b = Malloc(kMiB + static_cast<std::size_t>(i % 7) * 4096);
      ASSERT_NE(b, nullptr);
      blocks.push_back(b);
    }
  });
  EXPECT_GE(Counted(ledger), 2000 * kMiB);
  // Freed in an order of their own, here and on a thread that counts nothing.
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  std::thread other([&] {
    for (std::size_t i = 0; i < blocks.size(); i += 2) Free(blocks[i]);
  });
  other.join();
  for (std::size_t i = 1; i < blocks.size(); i += 2) Free(blocks[i]);
  EXPECT_EQ(Counted(ledger), 0u);

  // A ledger released while one of its blocks lives stays until it is freed.
  void* kept = nullptr;
  CountedThread(ledger, [&] { kept = Malloc(2 * kMiB); });
  ASSERT_NE(kept, nullptr);
  ReleaseLedger(ledger);
  Free(kept);
}

TEST(AllocCap, OtherThreadsAreNotCounted) {
  Ledger* ledger = NewLedger(kMiB);
  void* big = Malloc(64 * kMiB);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Counted(ledger), 0u);
  big = Realloc(big, 128 * kMiB);
  ASSERT_NE(big, nullptr);
  Free(big);
  ReleaseLedger(ledger);
}

// One ledger's block grows and shrinks while another thread's blocks come
// and go: the addresses that a move frees are given out again at once.
TEST(AllocCap, AMovedBlockKeepsItsLedgerWhileOtherThreadsReuseItsAddress) {
  Ledger* growing = NewLedger(256 * kMiB);
  Ledger* churning = NewLedger(256 * kMiB);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    Count(churning);
    while (!done.load()) {
      void* b = Malloc(kMiB);
      ASSERT_NE(b, nullptr);
      Free(b);
    }
    Count(nullptr);
  });
  std::size_t refused = 0;
  CountedThread(growing, [&] {
    for (int i = 0; i < 3000; ++i) {
      auto* b = static_cast<char*>(Malloc(kMiB));
      ASSERT_NE(b, nullptr);
      b[0] = 'a';
      for (std::size_t size : {2 * kMiB, 4 * kMiB, 8 * kMiB}) {
        auto* moved = static_cast<char*>(Realloc(b, size));
        if (moved == nullptr) {
          ++refused;
          continue;
        }
        b = moved;
        ASSERT_EQ(b[0], 'a');
      }
      Free(b);
    }
  });
  done.store(true);
  churn.join();
  EXPECT_EQ(refused, 0u) << "a ledger far below its limit refused blocks";
  EXPECT_EQ(Counted(growing), 0u);
  EXPECT_EQ(Counted(churning), 0u);
  ReleaseLedger(growing);
  ReleaseLedger(churning);
}

// Several counted threads with blocks of every size: grown and shrunk in
// chains, freed here and on other threads. Each block carries its owner's
// mark at both ends, so a block given to two owners shows.
TEST(AllocCap, ManyCountedThreadsKeepTheHeapAndTheirCounts) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 10000;
  struct Block {
    unsigned char* p;
    std::size_t size;
    unsigned char mark;
  };
  auto stamp = [](const Block& b) {
    b.p[0] = b.mark;
    b.p[b.size - 1] = b.mark;
  };
  auto intact = [](const Block& b) { return b.p[0] == b.mark && b.p[b.size - 1] == b.mark; };
  std::vector<Ledger*> ledgers;
  for (int t = 0; t < kThreads; ++t) ledgers.push_back(NewLedger(1024 * kMiB));
  std::mutex handed_mu;
  std::vector<Block> handed;  // freed by whichever thread takes them
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Count(ledgers[static_cast<std::size_t>(t)]);
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 11);
      auto size_of = [&] {
        const unsigned r = static_cast<unsigned>(rng() % 100);
        if (r < 30) return std::size_t{1} + rng() % 4096;
        if (r < 40) return kMiB / 2 + rng() % kMiB;
        // Few sizes, so that the address a block leaves fits the next one.
        if (r < 90) return kMiB * (1 + rng() % 4);
        if (r < 98) return 4 * kMiB + rng() % (12 * kMiB);
        return 32 * kMiB + rng() % (32 * kMiB);
      };
      std::vector<Block> mine;
      for (int step = 0; step < kSteps; ++step) {
        const unsigned op = static_cast<unsigned>(rng() % 10);
        if (op < 4 || mine.empty()) {
          Block b{nullptr, size_of(), static_cast<unsigned char>(rng() | 1)};
          b.p = static_cast<unsigned char*>(op % 2 ? Calloc(1, b.size) : Malloc(b.size));
          if (b.p == nullptr) continue;
          stamp(b);
          mine.push_back(b);
        } else if (op < 7) {
          Block& b = mine[rng() % mine.size()];
          if (!intact(b)) ++broken;
          const std::size_t size = size_of();
          auto* moved = static_cast<unsigned char*>(Realloc(b.p, size));
          if (moved == nullptr) continue;
          b.p = moved;
          if (b.p[0] != b.mark) ++broken;
          b.size = size;
          stamp(b);
        } else {
          const std::size_t i = rng() % mine.size();
          Block b = mine[i];
          mine[i] = mine.back();
          mine.pop_back();
          if (!intact(b)) ++broken;
          if (op == 9) {
            std::lock_guard lock(handed_mu);
            handed.push_back(b);
          } else {
            Free(b.p);
          }
        }
        if (mine.size() > 12) {
          Block b = mine.back();
          mine.pop_back();
          if (!intact(b)) ++broken;
          Free(b.p);
        }
        if (step % 16 == 0) {
          std::vector<Block> take;
          {
            std::lock_guard lock(handed_mu);
            take.swap(handed);
          }
          for (const Block& b : take) {
            if (!intact(b)) ++broken;
            Free(b.p);
          }
        }
      }
      for (const Block& b : mine) {
        if (!intact(b)) ++broken;
        Free(b.p);
      }
      Count(nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Block& b : handed) Free(b.p);
  handed.clear();
  handed.shrink_to_fit();  // its storage may be a counted thread's
  EXPECT_EQ(broken.load(), 0) << "blocks lost their contents";
  for (Ledger* l : ledgers) {
    EXPECT_EQ(Counted(l), 0u);
    ReleaseLedger(l);
  }
}

void* (*volatile Memalign)(std::size_t, std::size_t) = memalign;
void* (*volatile AlignedAlloc)(std::size_t, std::size_t) = aligned_alloc;
int (*volatile PosixMemalign)(void**, std::size_t, std::size_t) = posix_memalign;
void* (*volatile Valloc)(std::size_t) = valloc;
void* (*volatile Pvalloc)(std::size_t) = pvalloc;

// Blocks of every function of the aligned family, of small and large sizes,
// on a counted thread: aligned as asked, resized and freed through the
// wrappers, and counted when malloc's alignment serves.
void UseTheAlignedFamily() {
  const std::size_t page = static_cast<std::size_t>(getpagesize());
  struct Case {
    const char* name;
    std::function<void*(std::size_t)> alloc;
    std::size_t alignment;
    bool counted;
  } cases[] = {
      {"memalign 16", [](std::size_t n) { return Memalign(16, n); }, 16, true},
      {"memalign 64", [](std::size_t n) { return Memalign(64, n); }, 64, false},
      {"memalign of a page", [&](std::size_t n) { return Memalign(page, n); }, page, false},
      {"aligned_alloc 8", [](std::size_t n) { return AlignedAlloc(8, n); }, 8, true},
      {"aligned_alloc 256", [](std::size_t n) { return AlignedAlloc(256, n); }, 256, false},
      {"posix_memalign 16",
       [](std::size_t n) {
         void* b = nullptr;
         return PosixMemalign(&b, 16, n) == 0 ? b : nullptr;
       },
       16, true},
      {"posix_memalign 128",
       [](std::size_t n) {
         void* b = nullptr;
         return PosixMemalign(&b, 128, n) == 0 ? b : nullptr;
       },
       128, false},
      {"valloc", [](std::size_t n) { return Valloc(n); }, page, false},
      {"pvalloc", [](std::size_t n) { return Pvalloc(n); }, page, false},
  };
  Ledger* ledger = NewLedger(256 * kMiB);
  CountedThread(ledger, [&] {
    for (const Case& c : cases) {
      for (std::size_t bytes : {std::size_t{24}, 3 * page + 1, 2 * kMiB}) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(bytes) + " bytes");
        const std::size_t base = Counted(ledger);
        auto* b = static_cast<unsigned char*>(c.alloc(bytes));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % c.alignment, 0u);
        EXPECT_GE(malloc_usable_size(b), bytes);
        std::memset(b, 0xab, bytes);
        EXPECT_EQ(Counted(ledger) >= base + bytes, c.counted);
        b = static_cast<unsigned char*>(Realloc(b, 2 * bytes));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b[bytes - 1], 0xab);
        Free(b);
        EXPECT_EQ(Counted(ledger), base);
      }
    }
  });
  ReleaseLedger(ledger);
  void* b = nullptr;
  EXPECT_EQ(PosixMemalign(&b, 24, 8), EINVAL);
  EXPECT_EQ(PosixMemalign(&b, 0, 8), EINVAL);
}

TEST(AllocCap, TheAlignedFamilyIsServedLikeTheRest) { UseTheAlignedFamily(); }

// With the library's debugging allocator preloaded, its aligned family would
// hand out blocks that our free gives to the library's, which aborts: run in
// a child process of this test binary.
TEST(AllocCap, APreloadedAllocatorServesNoBlockThatOurFreeCannotTake) {
  constexpr const char* kChild = "VORLET_ALLOC_CAP_PRELOADED";
  if (std::getenv(kChild) != nullptr) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    ASSERT_NE(text.str().find("libc_malloc_debug"), std::string::npos) << "the debugging allocator is not loaded";
    EXPECT_EQ(CapProblem(), nullptr) << CapProblem();
    UseTheAlignedFamily();
    return;
  }
  EXPECT_EQ(RunInChild({std::string(kChild) + "=1", "LD_PRELOAD=libc_malloc_debug.so.0", "MALLOC_CHECK_=3"},
                       {"LD_PRELOAD", "MALLOC_CHECK_"}),
            "");
}

// The counting relies on the word before each block of the library; where
// that word is not what it expects, nothing is counted.
TEST(AllocCap, ALayoutOtherThanTheLibrarysTurnsTheCountingOff) {
  EXPECT_EQ(CapProblem(), nullptr) << CapProblem();
  struct Fake {
    static void* Alloc(std::size_t bytes, std::size_t word) {
      auto* p = static_cast<std::size_t*>(std::malloc(bytes + 16));
      p[1] = word;
      return p + 2;
    }
    static void Release(void* block) { std::free(static_cast<std::size_t*>(block) - 2); }
    static std::size_t Usable(void* block) { return (static_cast<std::size_t*>(block)[-1] & ~std::size_t{15}) - 16; }
  };
  // A size word like the library's: a multiple of 16 with its flags.
  auto sized = [](std::size_t bytes) { return Fake::Alloc(bytes, (bytes + 16 + 15) / 16 * 16 + 16 + 1); };
  EXPECT_EQ(detail::LayoutProblem(sized, Fake::Release, Fake::Usable), nullptr);
  // A word that has the counted blocks' tag, or no size.
  auto tagged = [](std::size_t bytes) { return Fake::Alloc(bytes, ((bytes + 64) / 16 * 16) | 8); };
  EXPECT_NE(detail::LayoutProblem(tagged, Fake::Release, Fake::Usable), nullptr);
  auto unsized = [](std::size_t bytes) { return Fake::Alloc(bytes, 0); };
  EXPECT_NE(detail::LayoutProblem(unsized, Fake::Release, [](void*) { return std::size_t{1} << 40; }), nullptr);
  EXPECT_NE(detail::LayoutProblem(sized, Fake::Release, nullptr), nullptr);
}

}  // namespace
}  // namespace service::flow::vorlet
