/*
 * Checks the checksums against known results for one nine-digit text, then the edges: empty input,
 * the compile-time Modbus table and a full table cache. Tests that need cached tables make their
 * own calculators, so none carries over.
 */
#include "service/flow/vorlet/crc.h"

#include <gtest/gtest.h>

#include <string_view>

namespace service::flow::vorlet {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc, CheckValuesOfTheStandardPolynomials) {
  const auto data = Bytes("123456789");
  Crc16 c16(4);
  Crc32 c32(4);
  Crc64 c64(4);
  EXPECT_EQ(CrcModbus::Checksum(data), 0x4B37);
  // The same polynomial through a run-time table must match the compile-time one.
  EXPECT_EQ(c16.Checksum(data, 0xA001), 0x4B37);
  EXPECT_EQ(c16.Checksum(data, 0x8408), 0x6F91);
  EXPECT_EQ(c32.Checksum(data, 0xEDB88320u), 0xCBF43926u);
  EXPECT_EQ(c32.Checksum(data, 0x82F63B78u), 0xE3069283u);
  EXPECT_EQ(c64.Checksum(data, 0xD800000000000000ull), 0xB90956C775A41001ull);
  EXPECT_EQ(c64.Checksum(data, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);  // CRC-64/XZ
  EXPECT_EQ(c64.Checksum(data, 0x7FFFFFFFFFFFFFFFull), 0xF7C7C8C9CACBCCCDull);
}

TEST(Crc, EmptyInputGivesThePresetOrZero) {
  Crc16 c16(4);
  Crc32 c32(4);
  Crc64 c64(4);
  EXPECT_EQ(CrcModbus::Checksum({}), 0xFFFF);
  EXPECT_EQ(c16.Checksum({}, 0x1234), 0xFFFF);
  // No byte touches the register, so the all-ones preset XORed with all ones leaves zero, whatever
  // the polynomial.
  EXPECT_EQ(c32.Checksum({}, 0x1234), 0u);
  EXPECT_EQ(c64.Checksum({}, 0x1234), 0u);
}

TEST(Crc, ModbusTableIsTheTableOfItsPolynomial) {
  EXPECT_EQ(crcModbusTab[0], 0x0000);
  EXPECT_EQ(crcModbusTab[1], 0xC0C1);
  EXPECT_EQ(crcModbusTab[2], 0xC181);
  // Entries combine by XOR: 0xC0C1 ^ 0xC181 = 0x0140.
  EXPECT_EQ(crcModbusTab[3], 0x0140);
  EXPECT_EQ(crcModbusTab[255], 0x4040);
}

TEST(Crc, TableCacheIsBoundedAndStillCorrectBeyondIt) {
  Crc16 c16(2);
  const auto data = Bytes("123456789");
  // 0x1111 and 0x2222 fill both slots; 0x3333 and 0xA001 get tables dropped after their call.
  for (std::uint16_t poly : {0x1111, 0x2222, 0x3333, 0xA001}) c16.Checksum(data, poly);
  EXPECT_EQ(c16.tabs.size(), 2u);
  EXPECT_EQ(c16.Checksum(data, 0xA001), 0x4B37);
  EXPECT_EQ(c16.Checksum(data, 0xA001), CrcModbus::Checksum(data));
}

}  // namespace
}  // namespace service::flow::vorlet
