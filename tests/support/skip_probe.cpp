// Cases for the harness check (skip_check.cmake), picked by --gtest_filter.
// Not a test of its own: it fails on purpose.
#include <gtest/gtest.h>

TEST(Probe, Passes) { SUCCEED(); }
TEST(Probe, Skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(Probe, Fails) { FAIL() << "failed on purpose"; }
