/*
 * Drives a pty device from the client side, as raw bytes, as commands with answers, and as XMODEM
 * transfers. All timed reads go through ReadByte, which hands out bytes from a buffer and polls
 * the non-blocking descriptor when the buffer is empty; the answer and transfer functions are
 * built on it. Because bytes left over from one call stay there for the next, a command or
 * transfer should start with earlier output already read. WaitHangUp is the exception: it reads
 * the descriptor directly and passes the buffer by.
 */
#include "PtyClient.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace q418::sim::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;

// Table-driven CRC, a different method from the simulator's bitwise one.
const std::uint16_t* CrcTable() {
  // The table is filled on the first call and reused later. The flag is a plain bool, so the first
  // call must not run in two threads at once.
  static std::uint16_t table[256];
  static bool made = false;
  if (!made) {
    for (int i = 0; i < 256; ++i) {
      // Entry i is what byte i leaves in the CRC after eight shifts. For i = 1, seven shifts move
      // 0x0100 to 0x8000 and the eighth drops the top bit and gives 0x1021.
      std::uint16_t v = static_cast<std::uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        v = (v & 0x8000) ? static_cast<std::uint16_t>((v << 1) ^ 0x1021)
                         : static_cast<std::uint16_t>(v << 1);
      table[i] = v;
    }
    made = true;
  }
  return table;
}

}  // namespace

// The CRC starts at 0 and has no final inversion, so empty data gives 0. Each step looks up the
// CRC's high byte combined with the data byte.
std::uint16_t ReferenceCrc16(std::string_view data) {
  const std::uint16_t* t = CrcTable();
  std::uint16_t crc = 0;
  for (char c : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^
                                     t[((crc >> 8) ^ static_cast<std::uint8_t>(c)) & 0xFF]);
  }
  return crc;
}

PtyClient::PtyClient(const std::string& path) {
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test, and O_CLOEXEC keeps
  // programs started later from holding the line open. Send and ReadByte rely on O_NONBLOCK to get
  // EAGAIN instead of blocking.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  // Raw mode turns off echo, line buffering, signal characters and CR/LF translation, any of which
  // would spoil binary blocks.
  termios tio{};
  ::tcgetattr(fd_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd_, TCSANOW, &tio);
}

PtyClient::~PtyClient() {
  ::close(fd_);
}

// A write may take only part of the bytes, so the rest is retried until nothing is left. A full
// line is polled for a second at a time, with no limit on the total wait.
void PtyClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else if (n < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "write");
    }
  }
}

std::optional<std::uint8_t> PtyClient::ReadByte(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered bytes come first, so they are still delivered after a hang-up or with a timeout of
    // zero.
    if (next_ < buffer_.size()) return static_cast<std::uint8_t>(buffer_[next_++]);
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.assign(chunk, static_cast<std::size_t>(n));
      next_ = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN)) return std::nullopt;  // hung up
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // The deadline is checked only after a read was tried, so even a zero timeout picks up bytes
    // that are already waiting.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // The remaining time was rounded down, so one millisecond is added to keep poll from waking
    // before the deadline: 2.7 ms left becomes a wait of 3.
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    // A hang-up together with POLLIN means there is still data to fetch, so the loop goes on to
    // read it.
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) return std::nullopt;
  }
}

std::string PtyClient::ReadAnswer(milliseconds timeout) {
  // One deadline covers the whole answer; a slow trickle of bytes does not extend it.
  const auto deadline = Clock::now() + timeout;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return out;
    const auto b = ReadByte(left);
    if (!b) return out;
    out.push_back(static_cast<char>(*b));
    if (*b == 0x1A) return out;
  }
}

std::string PtyClient::Command(std::string_view command, milliseconds timeout) {
  Send(std::string(command) + "\r\n");
  return ReadAnswer(timeout);
}

// The wait starts anew with each byte, so a line that never pauses keeps this call running.
std::string PtyClient::ReadUntilQuiet(milliseconds quiet) {
  std::string out;
  while (const auto b = ReadByte(quiet)) out.push_back(static_cast<char>(*b));
  return out;
}

bool PtyClient::WaitHangUp(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Polling in slices of 50 ms lets the loop look at the deadline again. Pending input is read
    // and thrown away byte by byte until the hang-up shows.
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR))) return true;
    if (rc > 0 && (p.revents & POLLIN)) {
      std::uint8_t b;
      const ssize_t n = ::read(fd_, &b, 1);
      if (n == 0 || (n < 0 && errno == EIO)) return true;
    }
  }
  return false;
}

bool ClientSendXmodem(PtyClient& client, std::string_view data, bool smallBlocks) {
  bool crc = true;
  for (;;) {
    const auto b = client.ReadByte(milliseconds(10000));
    if (!b) return false;
    if (*b == 'C' || *b == kNak) {
      // The receiver's first request chooses the check for the whole transfer: 'C' for CRC, NAK
      // for a one-byte sum. Other bytes before it are ignored.
      crc = *b == 'C';
      break;
    }
  }
  const std::size_t size = smallBlocks ? 128 : 1024;
  // Block numbers start at 1 and wrap from 255 to 0.
  std::uint8_t number = 1;
  for (std::size_t offset = 0; offset < data.size(); offset += size, ++number) {
    std::string payload(data.substr(offset, size));
    // The last block is filled up with Ctrl-Z: 5000 bytes in 1024-byte blocks leave 904 for the
    // fifth, plus 120 of fill. Empty data sends no block, only EOT.
    payload.resize(size, '\x1A');
    std::string block;
    block += static_cast<char>(smallBlocks ? kSoh : kStx);
    block += static_cast<char>(number);
    block += static_cast<char>(~number);
    block += payload;
    if (crc) {
      const std::uint16_t c = ReferenceCrc16(payload);
      block += static_cast<char>(c >> 8);
      block += static_cast<char>(c);
    } else {
      unsigned sum = 0;
      for (char ch : payload) sum += static_cast<std::uint8_t>(ch);
      block += static_cast<char>(sum);
    }
    for (int attempt = 0;; ++attempt) {
      // A block is sent at most eleven times. Silence or any reply but ACK and CAN leads to the
      // next attempt.
      if (attempt > 10) return false;
      client.Send(block);
      const auto reply = client.ReadByte(milliseconds(5000));
      if (reply == kAck) break;
      if (reply == kCan) return false;
    }
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    client.Send(std::string(1, static_cast<char>(kEot)));
    const auto reply = client.ReadByte(milliseconds(5000));
    if (reply == kAck) return true;
  }
  return false;
}

std::optional<std::string> ClientReceiveXmodem(PtyClient& client, bool checksum) {
  std::string data;
  std::uint8_t expected = 1;
  const std::size_t checkSize = checksum ? 1 : 2;
  client.Send(std::string(1, checksum ? static_cast<char>(kNak) : 'C'));
  for (int errors = 0; errors < 20;) {
    const auto b = client.ReadByte(milliseconds(3000));
    if (!b) {
      ++errors;
      client.Send(std::string(1, static_cast<char>(kNak)));
      continue;
    }
    if (*b == kEot) {
      client.Send(std::string(1, static_cast<char>(kAck)));
      return data;
    }
    if (*b == kCan) return std::nullopt;
    if (*b != kStx && *b != kSoh) continue;
    const std::size_t size = *b == kStx ? 1024 : 128;
    std::string body;
    // The body is number, complement, payload and check, so 1028 bytes for a 1024-byte block with
    // CRC. A gap of 500 ms ends it early, and the size test below then rejects it.
    while (body.size() < 2 + size + checkSize) {
      const auto c = client.ReadByte(milliseconds(500));
      if (!c) break;
      body.push_back(static_cast<char>(*c));
    }
    bool good =
        body.size() == 2 + size + checkSize && static_cast<std::uint8_t>(body[0] ^ body[1]) == 0xFF;
    if (good) {
      const std::string payload = body.substr(2, size);
      if (checksum) {
        unsigned sum = 0;
        for (char ch : payload) sum += static_cast<std::uint8_t>(ch);
        good = static_cast<std::uint8_t>(sum) == static_cast<std::uint8_t>(body[2 + size]);
      } else {
        const std::uint16_t c = ReferenceCrc16(payload);
        good = static_cast<std::uint8_t>(c >> 8) == static_cast<std::uint8_t>(body[2 + size]) &&
               static_cast<std::uint8_t>(c) == static_cast<std::uint8_t>(body[3 + size]);
      }
    }
    if (!good) {
      ++errors;
      // The rest of a bad block must be drained before the NAK, or a payload byte could pass for
      // the start of the next block.
      client.ReadUntilQuiet(milliseconds(100));
      client.Send(std::string(1, static_cast<char>(kNak)));
      continue;
    }
    const auto number = static_cast<std::uint8_t>(body[0]);
    // Only the expected block is stored, and it clears the error count. A repeat of the previous
    // one means its ACK was lost, so it is acknowledged again but not appended; any other number
    // ends the transfer.
    if (number == expected) {
      data += body.substr(2, size);
      ++expected;
      errors = 0;
    } else if (number != static_cast<std::uint8_t>(expected - 1)) {
      return std::nullopt;
    }
    client.Send(std::string(1, static_cast<char>(kAck)));
  }
  return std::nullopt;
}

}  // namespace q418::sim::test
