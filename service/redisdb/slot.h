// Key placement: the cluster's hash slots and the ring's shard choice.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::redisdb {

inline constexpr int kSlotCount = 16384;

// CRC-16/XMODEM (polynomial 0x1021, initial 0), as the cluster hashes keys.
std::uint16_t Crc16(std::string_view data);

// The part of `key` that is hashed: the text between the first "{" and the
// next "}" when that is not empty, else the whole key.
std::string_view HashTag(std::string_view key);

// The cluster slot of `key` (0..16383).
int KeySlot(std::string_view key);

// 64-bit xxHash of `data` with seed 0.
std::uint64_t Xxh64(std::string_view data);

// Rendezvous choice among `shards` (names) for `key`'s hash tag: the shard
// whose mixed hash of name and key is highest. Empty `shards`: -1.
int PickShard(const std::vector<std::string>& shards, std::string_view key);

}  // namespace service::redisdb
