// How a Kafka publication without a fixed partition chooses one: the
// `Kafka.Balancer` names, compared exactly, and the key hashes, bit for bit as
// the platform's other producers compute them so that a key lands where they
// put it.
#pragma once

#include <cstdint>
#include <string_view>

namespace service::mq {

enum class Balancer {
  kHash,           // "Hash", and every other name
  kReferenceHash,  // "ReferenceHash"
  kCRC32,          // "CRC32Balancer"
  kRoundRobin,     // "Murmur2Balancer": round robin over the writable partitions
};

Balancer ParseBalancer(std::string_view name);

// The 32-bit FNV-1a hash.
std::uint32_t Fnv1a32(std::string_view key);

// The partition of `key` among `partitions` (> 0) partitions of a topic.
// kHash: the hash as a signed number, its signed remainder made positive.
std::int32_t HashPartition(std::string_view key, std::int32_t partitions);
// kReferenceHash: the hash with its sign bit cleared, modulo the count.
std::int32_t ReferenceHashPartition(std::string_view key, std::int32_t partitions);
// kCRC32: the CRC-32 (IEEE) of the key, unsigned, modulo the count.
std::int32_t CRC32Partition(std::string_view key, std::int32_t partitions);

}  // namespace service::mq
