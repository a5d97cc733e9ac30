#include "xmodem/BlockFormat.h"

namespace q418::xmodem {
namespace {

constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = i << 8;
    for (int bit = 0; bit < 8; ++bit) v = (v & 0x8000) ? ((v << 1) ^ 0x1021) : (v << 1);
    table[i] = static_cast<std::uint16_t>(v & 0xFFFF);
  }
  return table;
}

constexpr auto CrcTable = MakeCrcTable();

constexpr std::uint16_t CrcStep(std::uint16_t v, std::uint8_t b) {
  return static_cast<std::uint16_t>(CrcTable[v >> 8] ^ (v << 8) ^ b);
}

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> data) {
  std::uint16_t v = 0;
  for (std::uint8_t b : data) v = CrcStep(v, b);
  // The running form feeds the data through the register unshifted, so two
  // zero bytes flush the last data bits out.
  v = CrcStep(v, 0);
  return CrcStep(v, 0);
}

std::uint8_t Checksum(std::span<const std::uint8_t> data) {
  unsigned sum = 0;
  for (std::uint8_t b : data) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

}  // namespace q418::xmodem
