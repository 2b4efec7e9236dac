/*
 * Turns a balancer name into its enum value and a key into a partition number. The two FNV
 * variants start from the same hash and differ in how they deal with its sign bit.
 */
#include "service/mq/partitioner.h"

#include <zlib.h>

namespace service::mq {

Balancer ParseBalancer(std::string_view name) {
  if (name == "ReferenceHash") return Balancer::kReferenceHash;
  if (name == "CRC32Balancer") return Balancer::kCRC32;
  if (name == "Murmur2Balancer") return Balancer::kRoundRobin;
  return Balancer::kHash;
}

std::uint32_t Fnv1a32(std::string_view key) {
  std::uint32_t hash = 2166136261u;
  for (const char c : key) {
    // Without the cast a byte above 0x7f could sign-extend and flip the upper bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::int32_t HashPartition(std::string_view key, std::int32_t partitions) {
  const auto hash = static_cast<std::int32_t>(Fnv1a32(key));
  std::int32_t partition = hash % partitions;  // truncates toward zero: negative for a negative hash
  // For "a" the hash 0xe40c292c is -468965076 signed; modulo 7 that leaves -6, so the partition is
  // 6.
  return partition < 0 ? -partition : partition;
}

std::int32_t ReferenceHashPartition(std::string_view key, std::int32_t partitions) {
  return static_cast<std::int32_t>(Fnv1a32(key) & 0x7fffffffu) % partitions;
}

std::int32_t CRC32Partition(std::string_view key, std::int32_t partitions) {
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc) % static_cast<std::uint32_t>(partitions));
}

}  // namespace service::mq
