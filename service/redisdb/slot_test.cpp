#include "service/redisdb/slot.h"

#include <gtest/gtest.h>

#include <map>

namespace service::redisdb {
namespace {

TEST(SlotTest, KeySlotsAndHashTags) {
  struct Case {
    const char* key;
    int slot;
  };
  // The slots the cluster itself gives (CLUSTER KEYSLOT).
  const Case cases[] = {
      {"123456789", 12739}, {"", 0},          {"foo", 12182},          {"bar", 5061},
      {"{user1000}.following", KeySlot("user1000")},
      {"{user1000}.followers", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // empty first tag: the whole key
      {"foo{{bar}}zap", KeySlot("{bar")},     // the tag ends at the first "}"
      {"foo{bar}{zap}", KeySlot("bar")},
  };
  for (const Case& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(HashTag("foo{}{bar}"), "foo{}{bar}");
  EXPECT_EQ(HashTag("a{b"), "a{b");
  EXPECT_EQ(HashTag("{x}y"), "x");
}

TEST(SlotTest, Xxh64KnownValues) {
  EXPECT_EQ(Xxh64(""), 0xEF46DB3751D8E999ULL);
  EXPECT_EQ(Xxh64("a"), 0xD24EC4F1A98C6E5BULL);
  EXPECT_EQ(Xxh64("abc"), 0x44BC2CF5AD770999ULL);
}

TEST(SlotTest, PickShardIsStableAndSpreads) {
  const std::vector<std::string> two{"0", "1"};
  EXPECT_EQ(PickShard({}, "k"), -1);
  EXPECT_EQ(PickShard({"0"}, "k"), 0);
  std::map<int, int> counts;
  for (int i = 0; i < 1000; ++i) {
    std::string key = "project" + std::to_string(i) + ":rate";
    int shard = PickShard(two, key);
    ASSERT_EQ(shard, PickShard(two, key));
    // Only the hash tag counts.
    ASSERT_EQ(PickShard(two, "{" + key + "}x"), PickShard(two, key));
    ++counts[shard];
  }
  EXPECT_GT(counts[0], 350);
  EXPECT_GT(counts[1], 350);
  // Adding a shard moves keys only onto the new shard.
  const std::vector<std::string> three{"0", "1", "2"};
  for (int i = 0; i < 200; ++i) {
    std::string key = "k" + std::to_string(i);
    int now = PickShard(three, key);
    if (now != 2) {
      EXPECT_EQ(now, PickShard(two, key)) << key;
    }
  }
}

}  // namespace
}  // namespace service::redisdb
