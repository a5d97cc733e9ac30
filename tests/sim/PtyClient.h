// A raw client on a pty device for the simulator tests, with its own small
// XMODEM-1K sender and receiver (independent of the simulator's).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q418::sim::test {

using std::chrono::milliseconds;

class PtyClient {
 public:
  explicit PtyClient(const std::string& path);  // throws std::system_error
  ~PtyClient();
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;

  void Send(std::string_view bytes);
  // One byte, or nothing when `timeout` passes or the line hangs up.
  std::optional<std::uint8_t> ReadByte(milliseconds timeout);
  // Bytes up to and including the first Ctrl-Z (or what came before the timeout).
  std::string ReadAnswer(milliseconds timeout = milliseconds(3000));
  std::string Command(std::string_view command, milliseconds timeout = milliseconds(3000));
  // Everything that arrives until the line has been quiet for `quiet`.
  std::string ReadUntilQuiet(milliseconds quiet);
  // True once poll reports a hang-up (or read fails) within `timeout`.
  bool WaitHangUp(milliseconds timeout);

 private:
  int fd_;
  std::string buffer_;  // bytes read from the device, not yet handed out
  std::size_t next_ = 0;
};

// XMODEM-1K sender: waits for 'C' or NAK, sends 1024-byte blocks (128-byte
// blocks when `smallBlocks`), resends on NAK, then EOT until ACK. Returns
// false when the receiver gives up or stays silent.
bool ClientSendXmodem(PtyClient& client, std::string_view data, bool smallBlocks = false);

// XMODEM receiver: asks with 'C' (NAK when `checksum`), ACKs good blocks,
// NAKs bad ones, ends on EOT. Returns the data with the fill of the last block.
std::optional<std::string> ClientReceiveXmodem(PtyClient& client, bool checksum = false);

std::uint16_t ReferenceCrc16(std::string_view data);

}  // namespace q418::sim::test
