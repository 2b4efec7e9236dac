#include "service/flow/vorlet/alloc_cap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace service::flow::vorlet {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Runs f on a thread of its own whose large blocks count against `ledger`.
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

TEST(AllocCap, LargeBlocksOfTheCountedThreadStayWithinTheLimit) {
  Ledger* ledger = NewLedger(64 * kMiB);
  CountedThread(ledger, [&] {
    void* half = Malloc(32 * kMiB);
    ASSERT_NE(half, nullptr);
    EXPECT_GE(Counted(ledger), 32 * kMiB);
    EXPECT_GE(malloc_usable_size(half), 32 * kMiB);
    std::memset(half, 1, 32 * kMiB);

    errno = 0;
    EXPECT_EQ(Malloc(33 * kMiB), nullptr) << "past the limit";
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(Calloc(33, kMiB), nullptr) << "past the limit";

    // Small blocks are not counted.
    const std::size_t before = Counted(ledger);
    void* small = Malloc(kMiB - 1);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(Counted(ledger), before);
    Free(small);

    // What the runtime holds besides counts too.
    SetOther(ledger, 30 * kMiB);
    EXPECT_EQ(Malloc(4 * kMiB), nullptr);
    SetOther(ledger, 0);
    void* zeroed = Calloc(4, kMiB);
    ASSERT_NE(zeroed, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(zeroed);
    EXPECT_TRUE(std::all_of(bytes, bytes + 4 * kMiB, [](unsigned char b) { return b == 0; }));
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
    EXPECT_EQ(Counted(ledger), 0u);
  });
  ReleaseLedger(ledger);
}

TEST(AllocCap, ResizedBlocksKeepTheirBytesAndTheirCount) {
  Ledger* ledger = NewLedger(64 * kMiB);
  CountedThread(ledger, [&] {
    // A block of the library grows into a counted one, and the counted one
    // grows, shrinks and is refused growth past the limit.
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
    EXPECT_EQ(Realloc(text, 80 * kMiB), nullptr) << "past the limit";
    EXPECT_EQ(text[2 * kMiB - 1], 'z') << "a refused growth leaves the block";
    text = static_cast<char*>(Realloc(text, 3 * kMiB));
    ASSERT_NE(text, nullptr);
    EXPECT_LT(Counted(ledger), 4 * kMiB);
    EXPECT_EQ(text[2 * kMiB - 1], 'z');
    Free(text);
    EXPECT_EQ(Counted(ledger), 0u);
  });
  ReleaseLedger(ledger);
}

TEST(AllocCap, BlocksFreedOnOtherThreadsGiveTheirBytesBack) {
  Ledger* ledger = NewLedger(4096 * kMiB);
  std::vector<void*> blocks;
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

}  // namespace
}  // namespace service::flow::vorlet
