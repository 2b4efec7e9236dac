/*
 * Makes two ids in a row and checks their text, then cuts it at digits 8 and 18 into the time,
 * process and counter fields.
 */
#include "service/mq/object_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace service::mq {
namespace {

std::uint64_t Field(const std::string& hex, std::size_t from, std::size_t digits) {
  return std::stoull(hex.substr(from, digits), nullptr, 16);
}

TEST(ObjectIdTest, TimeProcessPartAndCounter) {
  const std::string a = NewObjectIdHex();
  const std::string b = NewObjectIdHex();
  ASSERT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(static_cast<double>(Field(a, 0, 8)), static_cast<double>(now), 86400.0) << "seconds, big-endian";
  EXPECT_EQ(a.substr(8, 10), b.substr(8, 10)) << "the random part is fixed per process";
  // The mask covers a counter that wraps between the two ids, 0xffffff to 0; an id made in between
  // by other code would break the check.
  EXPECT_EQ((Field(a, 18, 6) + 1) & 0xffffff, Field(b, 18, 6)) << "the counter counts up";
}

}  // namespace
}  // namespace service::mq
