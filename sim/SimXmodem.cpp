#include "sim/SimXmodem.h"

#include <vector>

namespace q418::sim {

namespace {

using std::chrono::milliseconds;

// Input left by a damaged or broken-off block is thrown away before the NAK,
// so the resent block starts on a clean line.
constexpr milliseconds kPurgeQuiet{100};

void SendByte(LineIo& line, std::uint8_t b) {
  const char c = static_cast<char>(b);
  line.Write(std::string_view(&c, 1));
}

void SendCancel(LineIo& line) {
  line.Write("\x18\x18\x18");
}

std::uint8_t Checksum(std::span<const std::uint8_t> data) {
  unsigned sum = 0;
  for (auto b : data) sum += b;
  return static_cast<std::uint8_t>(sum);
}

// Reads the rest of a block after its header byte. Returns false when the
// block does not complete before the deadline.
bool ReadBlockBody(LineIo& line, std::vector<std::uint8_t>& body, std::size_t size,
                   SteadyClock::time_point deadline) {
  body.clear();
  while (body.size() < size) {
    const auto b = line.Read(deadline);
    if (!b) return false;
    body.push_back(*b);
  }
  return true;
}

}  // namespace

std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (auto b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

XferResult ReceiveXmodem(LineIo& line, const XferLimits& limits) {
  XferResult result;
  if (limits.stopAfterBlocks == 0u) {
    result.end = XferEnd::StoppedAfterBlocks;
    return result;
  }
  const std::uint8_t handshake = limits.checksum ? kNak : kCrcRequest;
  const std::size_t checkSize = limits.checksum ? 1 : 2;
  std::uint8_t expected = 1;
  bool started = false;
  bool eotSeen = false;
  int errors = 0;
  int cans = 0;
  int handshakes = 0;
  std::vector<std::uint8_t> body;

  const auto begin = SteadyClock::now();
  SendByte(line, handshake);
  result.handshakes = 1;
  auto nextHandshake = begin + limits.handshakeInterval;

  for (;;) {
    const auto now = SteadyClock::now();
    std::optional<std::uint8_t> b;
    if (!started) {
      if (now - begin >= limits.transferTimeout) return result;
      b = line.Read(std::min(nextHandshake, begin + limits.transferTimeout));
      if (!b) {
        if (SteadyClock::now() >= nextHandshake) {
          // A sender that never starts: back to commands, as a real
          // receiver gives up after a few handshakes.
          if (++handshakes > limits.maxRetries) return result;
          SendByte(line, handshake);
          ++result.handshakes;
          nextHandshake = SteadyClock::now() + limits.handshakeInterval;
        }
        continue;
      }
    } else {
      b = line.Read(now + limits.blockTimeout);
      if (!b) {
        if (eotSeen) {
          // The sender did not repeat its EOT: take the one we saw as the end.
          SendByte(line, kAck);
          result.end = XferEnd::Completed;
          return result;
        }
        if (++errors > limits.maxRetries) {
          SendCancel(line);
          return result;
        }
        SendByte(line, expected == 1 && result.blocks == 0 ? handshake : kNak);
        continue;
      }
    }

    if (*b == kCan) {
      if (++cans >= 2) {
        result.end = XferEnd::Cancelled;
        return result;
      }
      continue;
    }
    cans = 0;

    if (*b == kEot) {
      started = true;
      if (eotSeen) {
        SendByte(line, kAck);
        result.end = XferEnd::Completed;
        return result;
      }
      eotSeen = true;
      SendByte(line, kNak);
      continue;
    }
    if (*b != kSoh && *b != kStx) continue;  // line noise between blocks

    started = true;
    eotSeen = false;
    const std::size_t dataSize = *b == kStx ? 1024 : 128;
    const auto deadline = SteadyClock::now() + limits.blockTimeout;
    const bool complete = ReadBlockBody(line, body, 2 + dataSize + checkSize, deadline);
    bool good = complete && static_cast<std::uint8_t>(body[0] ^ body[1]) == 0xFF;
    if (good) {
      const std::span<const std::uint8_t> data(body.data() + 2, dataSize);
      if (limits.checksum) {
        good = Checksum(data) == body[2 + dataSize];
      } else {
        const std::uint16_t crc = Crc16Xmodem(data);
        good = (crc >> 8) == body[2 + dataSize] && (crc & 0xFF) == body[3 + dataSize];
      }
    }
    if (!good) {
      ++result.naks;
      if (++errors > limits.maxRetries) {
        SendCancel(line);
        return result;
      }
      line.DiscardUntilQuiet(kPurgeQuiet, limits.blockTimeout);
      SendByte(line, kNak);
      continue;
    }
    const std::uint8_t number = body[0];
    if (number == static_cast<std::uint8_t>(expected - 1)) {
      SendByte(line, kAck);  // our ACK was lost; the sender repeated the block
      continue;
    }
    if (number != expected) {
      SendCancel(line);
      return result;
    }
    result.data.append(reinterpret_cast<const char*>(body.data() + 2), dataSize);
    ++expected;
    ++result.blocks;
    errors = 0;
    if (limits.canBeforeAckBlock == result.blocks) SendByte(line, kCan);
    SendByte(line, kAck);
    if (limits.stopAfterBlocks && result.blocks >= *limits.stopAfterBlocks) {
      result.end = XferEnd::StoppedAfterBlocks;
      return result;
    }
  }
}

XferResult SendXmodem(LineIo& line, std::string_view data, const XferLimits& limits) {
  XferResult result;
  if (limits.stopAfterBlocks == 0u) {
    result.end = XferEnd::StoppedAfterBlocks;
    return result;
  }
  const auto begin = SteadyClock::now();
  bool crc = true;
  int cans = 0;
  // Everything sent goes through here, so that a stray byte can be put at
  // an exact offset of the exchange.
  std::uint64_t sentBytes = 0;
  auto write = [&](std::string_view bytes) {
    const std::uint64_t at = limits.strayOffset.value_or(UINT64_MAX);
    if (at >= sentBytes && at < sentBytes + bytes.size()) {
      std::string withStray(bytes);
      withStray.insert(withStray.begin() + static_cast<std::ptrdiff_t>(at - sentBytes),
                       static_cast<char>(limits.strayByte));
      line.Write(withStray);
    } else {
      line.Write(bytes);
    }
    sentBytes += bytes.size();
  };
  for (;;) {
    const auto b = line.Read(begin + limits.transferTimeout);
    if (!b) return result;
    if (*b == kCrcRequest || *b == kNak) {
      crc = *b == kCrcRequest;
      break;
    }
    if (*b == kCan && ++cans >= 2) {
      result.end = XferEnd::Cancelled;
      return result;
    }
  }

  // Waits for the reply to a block or an EOT: ACK, NAK (or 'C', a receiver
  // that missed the block), CAN CAN, or nothing.
  enum class Reply { Ack, Again, Cancel };
  auto awaitReply = [&](bool firstBlock) {
    int cancels = 0;
    const auto deadline = SteadyClock::now() + limits.blockTimeout;
    for (;;) {
      const auto r = line.Read(deadline);
      if (!r) return Reply::Again;
      if (*r == kAck) return Reply::Ack;
      if (*r == kNak) return Reply::Again;
      // A receiver that missed the first block asks again; later a 'C' is
      // only noise, and resending on it would shift every following reply.
      if (*r == kCrcRequest && firstBlock) return Reply::Again;
      if (*r == kCan) {
        if (++cancels >= 2) return Reply::Cancel;
      } else {
        cancels = 0;
      }
    }
  };

  // Block n of the data (from 1), framed; the fill pads the last one.
  auto frame = [&](std::size_t offset, std::uint8_t number) {
    std::string payload(data.substr(offset, 1024));
    payload.resize(1024, static_cast<char>(kFill));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    std::string block;
    block.reserve(3 + 1024 + 2);
    block += static_cast<char>(kStx);
    block += static_cast<char>(number);
    block += static_cast<char>(0xFF - number);
    block += payload;
    if (crc) {
      const std::uint16_t c = Crc16Xmodem({bytes, payload.size()});
      block += static_cast<char>(c >> 8);
      block += static_cast<char>(c & 0xFF);
    } else {
      block += static_cast<char>(Checksum({bytes, payload.size()}));
    }
    return block;
  };

  std::string block = data.empty() ? std::string() : frame(0, 1);
  std::string next;
  std::uint8_t number = 1;
  for (std::size_t offset = 0; offset < data.size(); offset += 1024, ++number) {
    for (int attempt = 0;; ++attempt) {
      if (attempt > limits.maxRetries) {
        SendCancel(line);
        return result;
      }
      if (attempt > 0) ++result.resends;
      if (attempt == 0 && limits.damagedHeaderBlock == result.blocks + 1) {
        std::string damaged = block;
        damaged[2] = static_cast<char>(damaged[2] ^ 0x01);
        write(damaged);
      } else {
        write(block);
      }
      // The next block is framed while this one is on the line, so the
      // answer to an ACK is immediate, as from a device with it in hand.
      if (next.empty() && offset + 1024 < data.size()) {
        next = frame(offset + 1024, static_cast<std::uint8_t>(number + 1));
      }
      const Reply reply = awaitReply(number == 1 && result.blocks == 0);
      if (reply == Reply::Ack) break;
      if (reply == Reply::Cancel) {
        result.end = XferEnd::Cancelled;
        return result;
      }
    }
    ++result.blocks;
    if (limits.stopAfterBlocks && result.blocks >= *limits.stopAfterBlocks) {
      result.end = XferEnd::StoppedAfterBlocks;
      return result;
    }
    block.swap(next);
    next.clear();
  }

  for (int attempt = 0;; ++attempt) {
    if (attempt > limits.maxRetries) return result;
    if (attempt > 0) ++result.resends;
    write(std::string(1, static_cast<char>(kEot)));
    const Reply reply = awaitReply(false);
    if (reply == Reply::Ack) {
      result.end = XferEnd::Completed;
      return result;
    }
    if (reply == Reply::Cancel) {
      result.end = XferEnd::Cancelled;
      return result;
    }
  }
}

}  // namespace q418::sim
