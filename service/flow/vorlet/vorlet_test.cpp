#include "service/flow/vorlet/vorlet.h"

#include <gtest/gtest.h>

namespace service::flow::vorlet {
namespace {

TEST(Vorlet, Smoke) {
  auto v = vorlet::Run("function handler(a, b) { return a + b }", {json::Value(1), json::Value(2)});
  EXPECT_EQ(v.Value, json::Value(3));
}

}  // namespace
}  // namespace service::flow::vorlet
