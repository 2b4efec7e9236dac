// The one depth limit: the text check of the parsers other than Decoder, and
// the walks' guard, on values as deep as the decoders let through and deeper.
#include "service/json/depth.h"

#include <gtest/gtest.h>

#include <string>

#include "service/json/json.h"
#include "service/json/nested_testing.h"
#include "service/json/value.h"

namespace {

using service::json::CheckTextDepth;
using service::json::DepthError;
using service::json::kMaxDepth;
using service::json::kMaxWalkDepth;
using service::json::SyntaxError;
using service::json::Value;
using service::json::testing::Nested;
using service::json::testing::NestedText;
using service::json::testing::OnStack;
using service::json::testing::kWalkStack;

std::string CheckError(const std::string& text) {
  try {
    CheckTextDepth(text);
  } catch (const SyntaxError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Depth, TheTextCheckCountsContainersAsTheDecoderDoes) {
  EXPECT_EQ(CheckError(NestedText(kMaxDepth)), "no error");
  EXPECT_EQ(CheckError(NestedText(kMaxDepth + 1)), "exceeded max depth");
  EXPECT_EQ(CheckError(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')), "no error");
  EXPECT_EQ(CheckError(std::string(kMaxDepth + 1, '[')), "exceeded max depth");
  // Brackets inside strings, escaped quotes included, do not count.
  const std::string in_string = R"(["\"[[[[)" + std::string(2 * kMaxDepth, '{') + R"("])";
  EXPECT_EQ(CheckError(in_string), "no error");
  // Closed containers give their level back.
  std::string siblings = "[";
  for (int i = 0; i < 3; ++i) siblings += std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + ",";
  siblings += "1]";
  EXPECT_EQ(CheckError(siblings), "no error");
  // The decoder agrees at the limit.
  Value v;
  EXPECT_NO_THROW(service::json::Unmarshal(NestedText(kMaxDepth), v));
  EXPECT_THROW(service::json::Unmarshal(NestedText(kMaxDepth + 1), v), SyntaxError);
}

TEST(Depth, TheWriterRefusesAValueDeeperThanTheWalksLimit) {
  std::string out;
  EXPECT_NO_THROW(service::json::AppendValue(out, Nested(kMaxWalkDepth)));
  EXPECT_EQ(out, NestedText(kMaxWalkDepth));
  out.clear();
  EXPECT_THROW(service::json::AppendValue(out, Nested(kMaxWalkDepth + 1)), DepthError);
  // The guard's count is given back on the way out, thrown or not.
  out.clear();
  EXPECT_NO_THROW(service::json::AppendValue(out, Nested(kMaxWalkDepth)));
  try {
    service::json::Marshal(Nested(kMaxWalkDepth + 10));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "exceeded max depth");
  }
}

// The walks of a value as deep as the limit lets through fit in a small
// stack (kWalkStack): a thread's default is 8 MiB, and the service runs them
// on such threads.
TEST(Depth, TheWalksOfTheDeepestValueFitInTwoMebibytesOfStack) {
  OnStack(kWalkStack, [] {
    Value v;
    service::json::Unmarshal(NestedText(kMaxDepth), v);  // Build
    Value copy = v;                                        // nlohmann's copy
    EXPECT_TRUE(copy == v);                                // and its comparison
    std::string out;
    service::json::AppendValue(out, Nested(kMaxWalkDepth));
    EXPECT_EQ(out.size(), NestedText(kMaxWalkDepth).size());
    EXPECT_EQ(copy.dump().size(), NestedText(kMaxDepth).size() + 2);  // the decoded 1 is the double 1.0
  });
}

}  // namespace
