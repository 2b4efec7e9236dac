/*
 * Covers the three forms of RemoveDuplicates: the integer template, the string overload and the
 * JSON ones, the last both as a vector and wrapped in a single Value. Expected lists are written
 * out in order, so a wrong order fails as surely as a wrong element.
 */
#include "service/util/array/array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "service/json/value.h"

namespace service::util::array {
namespace {

using json::Value;

TEST(RemoveDuplicates, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(RemoveDuplicates(std::vector<int64_t>{3, 1, 3, 2, 1}), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(RemoveDuplicates(std::vector<int>{}), std::vector<int>{});
  EXPECT_EQ(RemoveDuplicates(std::vector<uint8_t>{5, 5, 5}), std::vector<uint8_t>{5});
  // The empty string counts as an ordinary element, so one of the two stays.
  EXPECT_EQ(RemoveDuplicates(std::vector<std::string>{"b", "a", "b", "", ""}),
            (std::vector<std::string>{"b", "a", ""}));
}

TEST(RemoveDuplicates, ValuesAreEqualOnlyWithTheSameKind) {
  // Twelve elements shrink to eight: the second signed 1, null, 1.0 and "1" go, while the three
  // kinds of number one all stay.
  const std::vector<Value> list = {int64_t{1}, 1.0,     uint64_t{1}, int64_t{1}, "1",   nullptr,
                                   true,       nullptr, 1.0,         "1",        false, int64_t{2}};
  const std::vector<Value> want = {int64_t{1}, 1.0, uint64_t{1}, "1", nullptr, true, false, int64_t{2}};
  const std::vector<Value> got = RemoveDuplicates(list);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The kind needs its own check, because the library's == would accept 1 where 1.0 is wanted.
    EXPECT_EQ(got[i].type(), want[i].type()) << i;
    EXPECT_EQ(got[i], want[i]) << i;
  }
  EXPECT_EQ(RemoveDuplicates(Value(list)), Value(want));
}

TEST(RemoveDuplicates, ListOrMapElementReturnsTheInputUnchanged) {
  const std::vector<Value> with_map = {int64_t{1}, int64_t{1}, Value::object({{"a", 1}}), int64_t{1}};
  EXPECT_EQ(RemoveDuplicates(with_map), with_map);
  // The list element comes last, after the second "x" was already skipped, so this shows that the
  // partial result is discarded.
  const std::vector<Value> with_list = {"x", "x", Value::array({1})};
  EXPECT_EQ(RemoveDuplicates(with_list), with_list);
  EXPECT_EQ(RemoveDuplicates(Value(with_list)), Value(with_list));
  EXPECT_EQ(RemoveDuplicates(Value("not a list")), Value("not a list"));
}

}  // namespace
}  // namespace service::util::array
