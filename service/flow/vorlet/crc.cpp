/*
 * One byte-at-a-time table loop serves each width; the callers differ in table, preset and final
 * inversion.
 */
#include "service/flow/vorlet/crc.h"

namespace service::flow::vorlet {

namespace {

template <class T, class Table>
T Reflected(std::span<const std::uint8_t> data, const Table& table, T r) {
  // The low register byte XORed with the input picks the entry: preset 0xFFFF and byte 0x31 give
  // index 0xCE.
  for (std::uint8_t b : data) r = static_cast<T>(table[(r ^ b) & 0xFF] ^ (r >> 8));
  return r;
}

}  // namespace

std::uint16_t Crc16::Checksum(std::span<const std::uint8_t> data, std::uint16_t poly) {
  // The temporary shared_ptr lasts until the full expression ends, keeping an uncached table alive
  // through the loop.
  return Reflected<std::uint16_t>(data, *tabs.computeIfAbsent(poly), 0xFFFF);
}

std::uint32_t Crc32::Checksum(std::span<const std::uint8_t> data, std::uint32_t poly) {
  return Reflected<std::uint32_t>(data, *tabs.computeIfAbsent(poly), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

std::uint64_t Crc64::Checksum(std::span<const std::uint8_t> data, std::uint64_t poly) {
  return Reflected<std::uint64_t>(data, *tabs.computeIfAbsent(poly), ~std::uint64_t{0}) ^ ~std::uint64_t{0};
}

std::uint16_t CrcModbus::Checksum(std::span<const std::uint8_t> data) {
  return Reflected<std::uint16_t>(data, crcModbusTab, 0xFFFF);
}

}  // namespace service::flow::vorlet
