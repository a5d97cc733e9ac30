// Bytes of an XMODEM-1K exchange: control bytes, block layout, the CRC-16
// and checksum block checks, and the cancel sequence.
//
// A block on the wire is: header (SOH = 128 data bytes, STX = 1024), block
// number (low 8 bits), its complement, the data, then either the CRC-16 of the
// data high byte first or the 8-bit checksum. Pure functions, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace q418::xmodem {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t BS = 0x08;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t HandshakeCrc = 'C';
inline constexpr std::uint8_t HandshakeStreaming = 'G';
inline constexpr std::uint8_t FillByte = 0x1A;

inline constexpr std::array<std::uint8_t, 6> CancelSequence{CAN, CAN, CAN, BS, BS, BS};

// Header, number, complement and two check bytes: what a block costs besides
// its data when output room and times are reckoned.
inline constexpr std::size_t BlockOverhead = 5;
inline constexpr std::size_t MaxBlockLength = 1024;

// CRC-16/XMODEM (poly 0x1021, init 0, not reflected) by the table-driven
// running method: each data byte is shifted in, then two zero bytes.
std::uint16_t Crc16(std::span<const std::uint8_t> data);

// Low 8 bits of the arithmetic sum of the data.
std::uint8_t Checksum(std::span<const std::uint8_t> data);

// Writes the 3-byte header of a block into out.
inline std::array<std::uint8_t, 3> BlockHeader(std::uint8_t header, std::uint32_t number) {
  const auto n = static_cast<std::uint8_t>(number & 0xFF);
  return {header, n, static_cast<std::uint8_t>(~n)};
}

}  // namespace q418::xmodem
