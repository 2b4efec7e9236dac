#include "service/mq/unhandled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace service::mq {
namespace {

using namespace std::chrono_literals;

// The count of a stop cut short is its last: it waits for a message being
// handed on (whose handler may be handing it to what the owner counts
// next), and no message is handed on after it, so none is counted twice.
TEST(UnhandledMessages, AFreezeWaitsForTheHandOnInProgressAndLetsNoneStartAfter) {
  UnhandledMessages unhandled;
  unhandled.Read();
  unhandled.Read();
  std::promise<void> entered;
  std::promise<void> release;
  std::thread handler([&] {
    EXPECT_TRUE(unhandled.HandOn([&] {
      entered.set_value();
      release.get_future().wait();
    }));
  });
  entered.get_future().wait();
  auto frozen = std::async(std::launch::async, [&] { return unhandled.Freeze(60s); });
  EXPECT_EQ(frozen.wait_for(100ms), std::future_status::timeout) << "counted while a message was being handed on";
  release.set_value();
  EXPECT_EQ(frozen.get(), 1u);
  handler.join();

  bool ran = false;
  EXPECT_FALSE(unhandled.HandOn([&] { ran = true; }));
  EXPECT_FALSE(ran) << "a message was handed on after the count";
  EXPECT_EQ(unhandled.Count(), 1u);
}

}  // namespace
}  // namespace service::mq
