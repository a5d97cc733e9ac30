// How long the line must stay quiet, while a block is being collected, before
// the receiver takes the block as cut short (a byte lost on the line) and asks
// for it again, instead of waiting out the whole block wait.
//
// A sender puts a block on the line in one go, so inside a block the bytes
// come at the line's character rate; a quiet spell many characters long means
// the sender is done with this block and waits for its answer. The gap is
// never shorter than a floor that covers what sits between the line and the
// port service and hands bytes over in bursts:
// - a USB serial chip holds received bytes up to its latency timer (16 ms by
//   default on the common ones) before it passes them on;
// - a network serial server gathers bytes before it sends a packet: measured
//   here through ser2net on loopback (raw TCP, its defaults), a steady stream
//   arrived in chunks 3-5 ms apart (median), 13-16 ms at the 99th percentile;
// - a loaded machine: on the shared 2-core box the same stream read straight
//   from a pty showed stalls of 200-300 ms at a load of 7, with or without
//   the server in between.
// 500 ms stands well clear of all three, and keeps the cost of a lost byte
// near half a second instead of the whole block wait.
#pragma once

#include <cstdint>

#include "platform/serial/PortService.h"

namespace q418::xmodem {

inline constexpr std::uint32_t QuietGapFloorMs = 500;
// Quiet for this many character times at the line's speed is a stop, not a
// pause: a slow line (300 baud and below) gets a gap longer than the floor.
inline constexpr std::uint32_t QuietGapCharacters = 16;
inline constexpr std::uint32_t MsPerTick = 55;

// The gap in ticks of the port service (at least the floor; a baud of 0, as a
// network port that does not know the line's speed reports, gives the floor).
inline std::uint32_t QuietGapTicks(const platform::LineSettings& line) {
  std::uint32_t ms = QuietGapFloorMs;
  if (line.baud > 0) {
    const std::uint32_t bitsPerChar =
        1 + static_cast<std::uint32_t>(line.dataBits) + (line.parity ? 1 : 0) +
        static_cast<std::uint32_t>(line.stopBits);
    const std::uint64_t charsMs =
        (std::uint64_t{QuietGapCharacters} * bitsPerChar * 1000 + line.baud - 1) / line.baud;
    if (charsMs > ms) ms = static_cast<std::uint32_t>(charsMs);
  }
  return (ms + MsPerTick - 1) / MsPerTick;
}

}  // namespace q418::xmodem
