// The stop's limit and a second signal against a release step that waits
// without a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/app/app.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// A part whose release waits until the test lets it go.
struct StuckPart {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the destructor and awaited by the test; go is the answer in the other direction. Both
  // are guarded by mu and announced through cv.
  bool releasing = false;
  bool go = false;
  struct Part {
    explicit Part(StuckPart& in) : s(in) {}
    StuckPart& s;
    // Runs when the last reference to the part is dropped. The wait gives up mu while it blocks,
    // so the test can take it to read releasing and set go.
    ~Part() {
      std::unique_lock lock(s.mu);
      s.releasing = true;
      s.cv.notify_all();
      s.cv.wait(lock, [&] { return s.go; });
    }
  };
};

TEST(Stopping, AReleaseStepThatWaitsHoldsOffNeitherTheLimitNorASecondSignal) {
  StuckPart stuck;
  int counted = 0;
  // The part is handed over as a temporary: a reference kept by the test would hold it alive, and
  // the release would not start its destructor.
  service::app::Stopper stopper =
      Stopping(nullptr, std::make_shared<StuckPart::Part>(stuck), [](auto) { return true; },
               [&] { ++counted; }, 1s);
  std::thread stopping([&] { EXPECT_TRUE(stopper.Stop(std::chrono::steady_clock::now())); });
  {
    std::unique_lock lock(stuck.mu);
    // The predicate also covers a release that began before this wait, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(stuck.cv.wait_for(lock, 30s, [&] { return stuck.releasing; })) << "the release never began";
  }
  // What the limit's thread does: it must return while the release waits.
  auto abandoned = std::async(std::launch::async, [&] { stopper.Abandon(); });
  // Kept for a check further down, because the release must first be let go and the stopping
  // thread joined.
  const bool returned = abandoned.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard lock(stuck.mu);
    stuck.go = true;
    stuck.cv.notify_all();
  }
  stopping.join();
  abandoned.wait();
  EXPECT_TRUE(returned) << "the cut-short stop waited for the release";
  EXPECT_EQ(counted, 0) << "the stop had counted what was held; the release must not be asked";
}

TEST(Stopping, ACutShortStopCountsWhileTheStopRuns) {
  std::promise<void> in_stop;
  std::promise<void> end_stop;
  int counted = 0;
  service::app::Stopper stopper = Stopping(
      nullptr, std::make_shared<int>(0),
      [&](auto) {
        // Reports that the stop is under way, then holds it there until the test sets end_stop, so
        // Abandon is certain to run in the middle of it. The false returned afterwards is what
        // Stop passes on.
        in_stop.set_value();
        end_stop.get_future().wait();
        return false;
      },
      [&] { ++counted; }, 1s);
  std::thread stopping([&] { EXPECT_FALSE(stopper.Stop(std::chrono::steady_clock::now())); });
  in_stop.get_future().wait();
  stopper.Abandon();
  end_stop.set_value();
  stopping.join();
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace app
