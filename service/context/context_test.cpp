/*
 * Checks how contexts derived from one another share and hide state: value lookup, cancellation
 * from parent to child, withdrawal of callbacks and the choice of deadline. The tests run on one
 * thread and never wait, since callbacks fire inside the cancel call and the deadline that must
 * expire is already past.
 */
#include "service/context/context.h"

#include <gtest/gtest.h>

namespace service::context {
namespace {

const Key kA{"a"};
const Key kB{"b"};

TEST(Context, ValuesAreScopedByKeyAndKind) {
  Context base;
  Context a = base.WithValue(kA, std::string("one"));
  Context a2 = a.WithValue(kA, std::string("two")).WithValue(kB, 7);
  EXPECT_EQ(base.Value(kA), nullptr);
  EXPECT_EQ(*a.Get<std::string>(kA), "one");
  EXPECT_EQ(*a2.Get<std::string>(kA), "two");
  EXPECT_EQ(*a2.Get<int>(kB), 7);
  // a value of another kind counts as absent
  EXPECT_EQ(a2.Get<std::string>(kB), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Background().WithCancel();
  // The value node in between adds no cancel state, so child registers directly with parent's.
  auto [child, cancel_child] = parent.WithValue(kA, 1).WithCancel();
  int fired = 0;
  child.OnDone([&] { ++fired; });
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired, 1);

  auto [child2, cancel2] = parent.WithCancel();
  cancel_parent();
  EXPECT_EQ(child2.Err(), "context canceled");
  int late = 0;
  child2.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
  // Already cancelled through the parent, so this call returns without running anything again.
  cancel2();
}

TEST(Context, AFunctionForgottenBeforeTheCancelNeverRuns) {
  auto [ctx, cancel] = Background().WithCancel();
  int kept = 0;
  int forgotten = 0;
  auto stop_kept = ctx.AfterDone([&] { ++kept; });
  // The trailing call withdraws fn at once, before the cancel.
  ctx.AfterDone([&] { ++forgotten; })();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(forgotten, 0);
  stop_kept();  // after the run: nothing left to forget

  int at_once = 0;
  ctx.AfterDone([&] { ++at_once; })();
  EXPECT_EQ(at_once, 1) << "a cancelled context runs fn at once";
  Background().AfterDone([] { ADD_FAILURE() << "the background context is never cancelled"; })();
}

TEST(Context, AChildThatEndsLeavesNothingWithItsParent) {
  auto [parent, cancel_parent] = Background().WithCancel();
  for (int i = 0; i < 1000; ++i) {
    // Each pass ends two children in different ways: one withdraws its registration in Cancel, the
    // other in its destructor. Without that, 2000 would be left waiting.
    auto [child, cancel_child] = parent.WithTimeout(std::chrono::seconds(10));
    cancel_child();
    // dropped without a cancel
    auto dropped = parent.WithValue(kA, i).WithCancel();
  }
  EXPECT_EQ(parent.Waiting(), 0u);

  auto [kept, cancel_kept] = parent.WithCancel();
  EXPECT_EQ(parent.Waiting(), 1u);
  cancel_parent();
  EXPECT_EQ(kept.Err(), "context canceled");
  EXPECT_EQ(parent.Waiting(), 0u);
}

TEST(Context, DeadlineIsTheEarliest) {
  auto now = Clock::now();
  // Already past, so inner, though given an hour from now, keeps this time and is done from the
  // start.
  auto [outer, c1] = Background().WithDeadline(now - std::chrono::seconds(1));
  auto [inner, c2] = outer.WithDeadline(now + std::chrono::hours(1));
  EXPECT_EQ(*inner.Deadline(), now - std::chrono::seconds(1));
  EXPECT_EQ(inner.Err(), "context deadline exceeded");
  EXPECT_FALSE(Background().Deadline().has_value());
  c1();
  c2();
}

}  // namespace
}  // namespace service::context
