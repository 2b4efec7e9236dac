// Reflected CRCs of width 16, 32 and 64 over a polynomial given at run time,
// and CRC-16/MODBUS. Each width keeps the tables it has built, up to a bound;
// a polynomial beyond the bound is served by a table built for the one call.
//
// Threads: every member may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace service::flow::vorlet {

template <class T>
class CrcTables {
 public:
  using Table = std::array<T, 256>;
  explicit CrcTables(std::size_t max_tables) : max_(max_tables) {}

  // The table of `poly`, built when missing.
  std::shared_ptr<const Table> computeIfAbsent(T poly) {
    std::lock_guard lock(lock_);
    auto it = tabs_.find(poly);
    if (it != tabs_.end()) return it->second;
    auto table = std::make_shared<const Table>(makeTable(poly));
    if (tabs_.size() < max_) tabs_.emplace(poly, table);
    return table;
  }
  std::size_t size() const {
    std::lock_guard lock(lock_);
    return tabs_.size();
  }

  static constexpr Table makeTable(T poly) {
    Table t{};
    for (unsigned n = 0; n < 256; ++n) {
      T c = static_cast<T>(n);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ poly) : static_cast<T>(c >> 1);
      t[n] = c;
    }
    return t;
  }

 private:
  std::size_t max_;
  mutable std::mutex lock_;
  std::map<T, std::shared_ptr<const Table>> tabs_;
};

// Register preset 0xFFFF, no final inversion.
class Crc16 {
 public:
  explicit Crc16(std::size_t max_tables) : tabs(max_tables) {}
  std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint16_t poly);
  CrcTables<std::uint16_t> tabs;
};

// Register preset to all ones, result inverted.
class Crc32 {
 public:
  explicit Crc32(std::size_t max_tables) : tabs(max_tables) {}
  std::uint32_t Checksum(std::span<const std::uint8_t> data, std::uint32_t poly);
  CrcTables<std::uint32_t> tabs;
};

class Crc64 {
 public:
  explicit Crc64(std::size_t max_tables) : tabs(max_tables) {}
  std::uint64_t Checksum(std::span<const std::uint8_t> data, std::uint64_t poly);
  CrcTables<std::uint64_t> tabs;
};

inline constexpr CrcTables<std::uint16_t>::Table crcModbusTab = CrcTables<std::uint16_t>::makeTable(0xA001);

class CrcModbus {
 public:
  static std::uint16_t Checksum(std::span<const std::uint8_t> data);
};

}  // namespace service::flow::vorlet
