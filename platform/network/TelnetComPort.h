// The client side of a Telnet connection to a serial device server that
// speaks the COM-PORT-OPTION (RFC 854/855/856, RFC 2217), as pure steps:
// raw bytes from the socket go in, line bytes and the bytes to send back come
// out. The caller owns the socket; nothing here blocks or touches the OS.
//
// Both directions run in binary mode; a data byte 0xFF travels as IAC IAC,
// also inside a subnegotiation. Any sequence may be cut between two feeds.
// The server's acknowledgements, line-state and modem-state notices are kept
// here for the caller to look at: an open is complete once binary mode is
// agreed both ways and the server confirmed each line setting, and fails when
// a confirmed setting differs from the one asked.
//
// Memory stays bounded whatever the server sends: a subnegotiation is kept
// up to 64 bytes, and the replies to what is fed are never longer than it
// (besides the line settings, sent once).
//
// Not thread-safe: the caller serialises Feed with the queries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/serial/SerialDevice.h"

namespace q418::platform::telnet {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                              kSb = 250, kSe = 240;
inline constexpr std::uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT-OPTION command codes (client to server; the server answers code + 100).
enum ComPortCode : std::uint8_t {
  kSetBaud = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kSetLineStateMask = 10,
  kPurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;

// PURGE-DATA values: what the server drops.
inline constexpr std::uint8_t kPurgeFromDevice = 1, kPurgeToDevice = 2;

// Appends `data` with every 0xFF doubled.
void AppendEscaped(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// How many bytes of `source` went out whole when `sentEncoded` bytes of its
// escaped form were sent; `halfPair` tells that the cut fell between the two
// IACs of a doubled 0xFF (its first IAC left, the second must follow at once).
std::size_t SourceBytesSent(std::span<const std::uint8_t> source, std::size_t sentEncoded,
                            bool& halfPair);

class ComPortClient {
 public:
  // comPort false: plain binary Telnet, the line settings are the server's.
  ComPortClient(const DeviceSettings& settings, bool comPort);

  // The first bytes to send: binary both ways and, with comPort, WILL COM-PORT.
  std::vector<std::uint8_t> Greeting();

  // Takes raw bytes; appends line bytes to `data` and answers to `reply`.
  void Feed(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& data,
            std::vector<std::uint8_t>& reply);

  // A PURGE-DATA command (empty without the COM-PORT-OPTION).
  std::vector<std::uint8_t> Purge(std::uint8_t what) const;

  // Binary mode agreed both ways and the server's acknowledgement of each
  // of baud rate, data size, parity and stop size received.
  bool SettingsConfirmed() const;
  // Empty while what the server confirmed is what was asked (or nothing yet);
  // else names each difference, e.g. "baud rate 115200 asked, 300 set".
  std::string ConfirmedDifference() const;
  // What has not been agreed or confirmed yet, e.g. "binary mode from the
  // server, parity" (empty once SettingsConfirmed).
  std::string Unconfirmed() const;
  // The server refused the COM-PORT-OPTION: it is a raw port.
  bool ComPortRefused() const { return comPortRefused_; }
  // The server refused binary mode in either direction.
  bool BinaryRefused() const { return binaryRefused_; }
  std::optional<std::uint32_t> ConfirmedBaud() const { return confirmed_.baud; }
  // Line errors the server reported since the start.
  LineCounters Counters() const { return counters_; }
  bool Carrier() const { return carrier_; }

 private:
  enum class State { Data, Iac, Verb, Sub, SubIac };

  void OnNegotiation(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
  void OnSubnegotiation();
  void SendSettings(std::vector<std::uint8_t>& reply);
  void Say(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
  std::vector<std::uint8_t> Command(std::uint8_t code, std::span<const std::uint8_t> value) const;

  DeviceSettings settings_;
  bool comPort_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  // The last verb we said for each option (0: nothing yet): answers only
  // change of state, so that two agreeing sides do not loop.
  std::array<std::uint8_t, 256> saidWill_{};  // kWill or kWont
  std::array<std::uint8_t, 256> saidDo_{};    // kDo or kDont
  bool settingsSent_ = false;
  // The line settings as the server acknowledged them (SET-xxx answers).
  struct Confirmed {
    std::optional<std::uint32_t> baud;
    std::optional<std::uint8_t> dataSize, parity, stopSize;
  } confirmed_;
  bool comPortRefused_ = false;
  // Binary mode as the server agreed it: it sends binary (WILL), it takes
  // binary from us (DO).
  bool serverBinary_ = false;
  bool clientBinary_ = false;
  bool binaryRefused_ = false;
  LineCounters counters_;
  bool carrier_ = false;
};

}  // namespace q418::platform::telnet
