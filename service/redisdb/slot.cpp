/*
 * Turns keys into places, either a cluster slot through CRC-16 or a ring shard through 64-bit
 * xxHash. Both paths first reduce the key to its hash tag, so keys with the same tag land
 * together. The results must stay the same bit for bit, because a changed hash would look for
 * stored keys in the wrong place.
 */
#include "service/redisdb/slot.h"

#include <cstring>

namespace service::redisdb {

std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char c : data) {
    // The byte enters at the high end, and the eight steps below shift it out bit by bit, applying
    // the polynomial whenever a set bit leaves.
    crc = static_cast<std::uint16_t>(crc ^ (c << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// For "{user1000}.following" the braces are at 0 and 9, so the tag is the 8 characters from
// position 1.
std::string_view HashTag(std::string_view key) {
  std::size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  std::size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

// "123456789" has CRC 0x31C3, which is 12739 and already below 16384, so that is its slot.
int KeySlot(std::string_view key) { return Crc16(HashTag(key)) % kSlotCount; }

namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// `r` must be 1 to 63, as a shift by 64 is undefined.
std::uint64_t Rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian reads, as the hash is defined.
std::uint64_t Read64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Assembling single bytes gives the same value on any host byte order and needs no alignment.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t Read32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t Round(std::uint64_t acc, std::uint64_t input) { return Rotl(acc + input * kP2, 31) * kP1; }

std::uint64_t MergeRound(std::uint64_t acc, std::uint64_t val) { return (acc ^ Round(0, val)) * kP1 + kP4; }

// The mixer the rendezvous choice applies to key hash ^ name hash.
std::uint64_t XorshiftMult64(std::uint64_t x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 2685821657736338717ULL;
}

}  // namespace

std::uint64_t Xxh64(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* end = p + data.size();
  std::uint64_t h = 0;
  if (data.size() >= 32) {
    // Unsigned arithmetic wraps here by design, also in 0 - kP1.
    std::uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    for (; end - p >= 32; p += 32) {
      v1 = Round(v1, Read64(p));
      v2 = Round(v2, Read64(p + 8));
      v3 = Round(v3, Read64(p + 16));
      v4 = Round(v4, Read64(p + 24));
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
    h = MergeRound(h, v1);
    h = MergeRound(h, v2);
    h = MergeRound(h, v3);
    h = MergeRound(h, v4);
  } else {
    h = kP5;
  }
  h += data.size();
  // The tail is taken in 8-byte, 4-byte and single-byte steps: 45 bytes are one 32-byte block,
  // then 8, 4 and 1.
  for (; end - p >= 8; p += 8) h = Rotl(h ^ Round(0, Read64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = Rotl(h ^ (static_cast<std::uint64_t>(Read32(p)) * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = Rotl(h ^ (*p * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// A shard's score does not depend on the other shards, so removing one moves only the keys it had
// won.
int PickShard(const std::vector<std::string>& shards, std::string_view key) {
  if (shards.empty()) return -1;
  std::uint64_t key_hash = Xxh64(HashTag(key));
  int best = 0;
  std::uint64_t best_hash = XorshiftMult64(key_hash ^ Xxh64(shards[0]));
  for (std::size_t i = 1; i < shards.size(); ++i) {
    std::uint64_t h = XorshiftMult64(key_hash ^ Xxh64(shards[i]));
    // On a tie the earlier shard keeps the key, which makes the choice depend only on the list and
    // the key.
    if (h > best_hash) {
      best = static_cast<int>(i);
      best_hash = h;
    }
  }
  return best;
}

}  // namespace service::redisdb
