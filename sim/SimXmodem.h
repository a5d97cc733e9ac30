// The simulator's own XMODEM-1K sender and receiver, written independently
// of the product's engine so that each checks the other.
//
// Both run on the serving thread and block in LineIo with deadlines. The
// receiver asks with 'C' (or NAK for the 8-bit checksum), repeated up to
// maxRetries times while no block comes, accepts 1024-byte
// STX and 128-byte SOH blocks, ACKs a repeated block without storing it, NAKs
// a damaged one, answers the first EOT with NAK and the second with ACK (a
// lone EOT is taken as the end after one block time-out). The sender waits
// for 'C' or NAK, sends 1024-byte blocks filled with 0x1A, resends on NAK or
// silence, and repeats EOT until it is ACKed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/LineIo.h"

namespace q418::sim {

inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEot = 0x04;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kCan = 0x18;
inline constexpr std::uint8_t kCrcRequest = 'C';
inline constexpr std::uint8_t kFill = 0x1A;

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected), bit by bit.
std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data);

struct XferLimits {
  std::chrono::milliseconds handshakeInterval{1000};
  std::chrono::milliseconds blockTimeout{5000};
  std::chrono::milliseconds transferTimeout{60000};
  int maxRetries = 10;
  bool checksum = false;                         // receiver only: ask with NAK
  std::optional<std::uint32_t> stopAfterBlocks;  // return once this many blocks are done
  // Single faults at chosen places, for tests that need one exact fault.
  std::optional<std::uint64_t> strayOffset;  // sender: one extra byte after this many bytes sent
  std::uint8_t strayByte = kEot;
  std::optional<std::uint32_t> damagedHeaderBlock;  // sender: first copy of block n, complement flipped
  std::optional<std::uint32_t> canBeforeAckBlock;   // receiver: one CAN just before the first ACK of block n
};

enum class XferEnd {
  Completed,  // EOT exchanged
  Cancelled,  // the peer sent CAN CAN
  Failed,     // too many errors, silence, or a block out of sequence
  StoppedAfterBlocks,
};

struct XferResult {
  XferEnd end = XferEnd::Failed;
  std::string data;           // receiver: the accepted data, fill included
  std::uint32_t blocks = 0;   // blocks accepted (receiver) or acknowledged (sender)
  std::uint32_t naks = 0;     // receiver: blocks rejected
  std::uint32_t resends = 0;  // sender: blocks or EOTs sent again
  std::uint32_t handshakes = 0;  // receiver: 'C' or NAK sent before the first block came
};

XferResult ReceiveXmodem(LineIo& line, const XferLimits& limits);
XferResult SendXmodem(LineIo& line, std::string_view data, const XferLimits& limits);

}  // namespace q418::sim
