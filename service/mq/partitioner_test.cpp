/*
 * Pins the hashes, the partition formulas and the balancer names to fixed expectations, so that a
 * change which would move existing keys to other partitions fails here.
 */
#include "service/mq/partitioner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::mq {
namespace {

TEST(PartitionerTest, HashesMatchTheirReferenceValues) {
  // An empty key leaves the hash at its starting value.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(PartitionerTest, EachBalancerPlacesKeysByItsFormula) {
  struct Case {
    std::string key;
    std::int32_t hash, reference, crc;  // among 7 partitions
  };
  // Negative signed hashes tell the signed remainder from the cleared sign bit.
  const std::vector<Case> cases = {
      {"", 2, 0, 0},          {"a", 6, 3, 4},         {"123456789", 3, 6, 5},
      {"tabledata", 4, 4, 0}, {"p/t/r", 0, 2, 4},     {"x", 0, 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashPartition(c.key, 7), c.hash) << c.key;
    EXPECT_EQ(ReferenceHashPartition(c.key, 7), c.reference) << c.key;
    EXPECT_EQ(CRC32Partition(c.key, 7), c.crc) << c.key;
  }
  // 0xcbf43926 is above 0x7fffffff, so the unsigned remainder is 0x4bf43927; read as signed it
  // would come out negative.
  EXPECT_EQ(CRC32Partition("123456789", 0x7fffffff), static_cast<std::int32_t>(0xcbf43926u % 0x7fffffffu))
      << "the CRC is taken unsigned";
}

TEST(PartitionerTest, BalancerNamesAreExact) {
  EXPECT_EQ(ParseBalancer("ReferenceHash"), Balancer::kReferenceHash);
  EXPECT_EQ(ParseBalancer("CRC32Balancer"), Balancer::kCRC32);
  EXPECT_EQ(ParseBalancer("Murmur2Balancer"), Balancer::kRoundRobin);
  // A name in the wrong case is no error but falls back to kHash.
  for (const std::string name : {"", "Hash", "hash", "crc32balancer", "murmur2balancer", "referencehash"}) {
    EXPECT_EQ(ParseBalancer(name), Balancer::kHash) << name;
  }
}

}  // namespace
}  // namespace service::mq
