/*
 * Compares the block CRC, the checksum and the header bytes with values worked out another way.
 * DirectCrc recomputes the CRC one bit at a time, and the first test holds Crc16 against it over
 * fixed and random data.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "Rig.h"
#include "xmodem/BlockFormat.h"

namespace q418::xmodem::test {
namespace {

// Bit-by-bit CRC-16/XMODEM, independent of the table-driven running method.
std::uint16_t DirectCrc(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

TEST(BlockFormat, CrcMatchesTheStandardCheckAndTheDirectMethod) {
  constexpr std::string_view digits = "123456789";
  // Pins Crc16 to a known constant; the loop below alone would accept a mistake shared by both
  // methods.
  EXPECT_EQ(Crc16(Bytes(digits.begin(), digits.end())), 0x31C3);
  for (const Bytes& data : {Bytes(1024, FillByte), Bytes(128, 0), RandomBytes(1024, 9), Bytes{0xFF}}) {
    EXPECT_EQ(Crc16(data), DirectCrc(data));
  }
}

TEST(BlockFormat, ChecksumKeepsTheLow8BitsOfTheSum) {
  EXPECT_EQ(Checksum(Bytes{0xFF, 0x02}), 0x01);
  EXPECT_EQ(Checksum(Bytes(1024, 0x1A)), static_cast<std::uint8_t>((1024 * 0x1A) & 0xFF));
}

TEST(BlockFormat, BlockNumberWrapsWithItsComplement) {
  EXPECT_EQ(BlockHeader(STX, 1), (std::array<std::uint8_t, 3>{STX, 1, 254}));
  // The number is cut to 8 bits: 256 becomes 0 with complement 255.
  EXPECT_EQ(BlockHeader(STX, 256), (std::array<std::uint8_t, 3>{STX, 0, 255}));
  EXPECT_EQ(BlockHeader(SOH, 511), (std::array<std::uint8_t, 3>{SOH, 255, 0}));
}

}  // namespace
}  // namespace q418::xmodem::test
