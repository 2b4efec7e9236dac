#include "internal/app/api/record_order.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace app::api {
namespace {

// While a key's first piece runs, later pieces of that key wait and then run
// in the order handed in, on the runner's thread; another key runs at once.
TEST(RecordOrder, OneKeyInArrivalOrderOtherKeysBeside) {
  RecordOrder order;
  std::promise<void> inside, release;
  std::vector<int> seen;  // written by the runner only
  std::thread runner([&] {
    order.Run("r1", [&] {
      inside.set_value();
      release.get_future().wait();
      seen.push_back(0);
    });
  });
  inside.get_future().wait();
  for (int i = 1; i <= 100; ++i) {
    order.Run("r1", [&seen, i] {
      seen.push_back(i);
      if (i == 50) throw std::runtime_error("one bad piece");
    });
  }
  bool other = false;
  order.Run("r2", [&] { other = true; });
  EXPECT_TRUE(other) << "another key waited";
  EXPECT_TRUE(seen.empty()) << "a later piece ran before the first ended";
  release.set_value();
  runner.join();
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
  // The key is idle again: the next piece runs on the caller.
  bool again = false;
  order.Run("r1", [&] { again = true; });
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace app::api
