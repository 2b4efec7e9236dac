#include "service/mq/hand_off.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace service::mq {
namespace {

constexpr std::size_t kBound = 64 * 1024;
constexpr std::size_t kSmall = 100;

std::shared_ptr<HandOffBudget> Budget() { return std::make_shared<HandOffBudget>(kBound, "dropped %d (%d in all)"); }

// A message at or past the bound is taken when it comes alone, and the
// small messages of other topics behind it still find their room while it
// waits; a second such message does not.
TEST(HandOffGate, AMessageLargerThanTheBoundLeavesTheOthersTheirRoom) {
  for (const std::size_t large : {kBound - 1000, kBound, 2 * kBound}) {
    SCOPED_TRACE(large);
    HandOffGate gate(Budget());
    const std::optional<std::size_t> big = gate.Admit(large);
    ASSERT_TRUE(big) << "a large message coming alone was refused";
    // What the quarter left holds of them.
    const std::size_t room = (kBound / 4) / (kSmall + kMessageOverhead);
    std::size_t small_taken = 0;
    for (std::size_t i = 0; i < room; ++i) {
      if (gate.Admit(kSmall)) ++small_taken;
    }
    EXPECT_EQ(small_taken, room) << "small messages were refused while one large message waited";
    EXPECT_FALSE(gate.Admit(large)) << "a second large message took the others' room";
    EXPECT_LE(gate.Counters().MaxBytes, kBound);
    gate.Release(*big);
    EXPECT_TRUE(gate.Admit(large)) << "the large share did not come back";
  }
}

// Small messages past the bound are still refused, large one or not.
TEST(HandOffGate, SmallMessagesStillFillTheBound) {
  HandOffGate gate(Budget());
  std::size_t taken = 0;
  while (gate.Admit(kSmall)) ++taken;
  EXPECT_EQ(taken, kBound / (kSmall + kMessageOverhead));
  EXPECT_EQ(gate.Counters().Dropped, 1u);
  EXPECT_FALSE(gate.Admit(2 * kBound)) << "a large message took room the small ones held";
}

}  // namespace
}  // namespace service::mq
