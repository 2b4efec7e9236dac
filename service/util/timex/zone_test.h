// Test support: runs a test in a fixed local zone (a POSIX rule, so no zone
// files are needed) and gives the process its own zone back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/scoped_time_zone.h"

namespace service::util::timex::testing {

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { zone_.emplace("CST-8"); }
  void TearDown() override { zone_.reset(); }

 private:
  std::optional<tests::support::ScopedTimeZone> zone_;
};

}  // namespace service::util::timex::testing
