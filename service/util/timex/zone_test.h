// Test support: runs a test in a fixed local zone (a POSIX rule, so no zone
// files are needed) and gives the process its own zone back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace service::util::timex::testing {

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

}  // namespace service::util::timex::testing
