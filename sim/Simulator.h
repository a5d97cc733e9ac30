// A simulated Q418 on a pseudo-terminal: the test peer of the end-to-end tests
// and the demo device.
//
// Start() opens a pty pair, puts it in raw mode and serves the Q418 command
// protocol on the master side from its own thread; the caller (or the program
// under test) opens the returned slave path like a serial port. The simulator
// is deliberately independent of the product's port, engine and link code, so
// that our engine is checked against a second XMODEM-1K implementation.
//
// Thread-safety: every public function may be called from any thread while the
// simulator serves. Option changes take effect at the next command (or at the
// next transfer for the FILE options); a command already being answered keeps
// the options it started with. The memory image may be changed at any time.
//
// Answers: every answer is its text, CR LF and Ctrl-Z (0x1A). The listing,
// the FILE exchange and the error texts are described in sim/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q418::sim {

// Per-byte fault rates of a noisy line, 0.0 to 1.0 each; the same seed gives
// the same faults for the same byte stream.
struct NoiseOptions {
  double flipRate = 0.0;  // one random bit of the byte inverted
  double dropRate = 0.0;  // the byte lost
  double dupRate = 0.0;   // the byte delivered twice
  std::uint64_t seed = 1;

  bool Active() const { return flipRate > 0.0 || dropRate > 0.0 || dupRate > 0.0; }
};

struct SimulatorOptions {
  // Identity and memory.
  std::string version = "Q418 V2.10 SIM";  // "VER" answer; set it to anything else for a wrong one
  std::uint32_t memorySizeKb = 512;
  std::optional<std::uint32_t> memoryFreeKb;  // unset: size minus the files (each rounded up to kb)

  // Timing.
  std::chrono::milliseconds answerDelay{0};     // before every answer
  std::chrono::milliseconds endAnswerDelay{0};  // between the XMODEM end and the FILE end answer
  std::chrono::milliseconds handshakeInterval{
      1000};                                     // 'C' repeat while waiting for the first block
  std::chrono::milliseconds blockTimeout{5000};  // one block, or one reply, must come within this
  std::chrono::milliseconds transferTimeout{60000};  // silence that ends a transfer or a stall
  std::uint32_t baud = 0;  // slow line: bytes paced at 10 bits per byte both ways; 0 = unpaced
  // Reaction time: delay before the first byte the simulator sends after it
  // was quiet (answers, XMODEM replies and blocks). Peers that flush their
  // input right after writing lose bytes that come back faster than this.
  std::chrono::milliseconds turnaround{0};

  // Misbehaviour of the command protocol.
  bool notInComMode = false;                    // "FMODE?" answers an error text
  bool silent = false;                          // no answer to anything
  bool badListingHeader = false;                // the listing's first line is not "OK"
  std::chrono::milliseconds listingLineGap{0};  // pause before each listing line after the first
  std::uint32_t generatedEntries = 0;  // extra generated entries at the end of every listing
  std::size_t longLineBytes = 0;       // pad every file line of a listing to this length
  bool refuseDelete = false;

  // Misbehaviour of FILE transfers.
  bool refuseFile = false;                         // "FILE" answers an error text instead of "OK"
  bool noEndAnswer = false;                        // nothing after the XMODEM exchange
  bool wrongEndAnswer = false;                     // an error text instead of the end "OK"
  std::optional<std::uint32_t> stallAfterBlocks;   // stop answering after K blocks
  std::optional<std::uint32_t> hangUpAfterBlocks;  // close the pty after K blocks
  bool receiveWithChecksum = false;  // "W": handshake NAK (8-bit checksum) instead of 'C'
  // Single faults at an exact place of every transfer, for tests of one fault.
  std::optional<std::uint64_t> strayByteOffset;     // "R": an extra byte after this many bytes sent
  std::uint8_t strayByte = 0x04;                    // the extra byte (EOT by default)
  std::optional<std::uint32_t> damagedHeaderBlock;  // "R": first copy of block n, complement flipped
  std::optional<std::uint32_t> canBeforeAckBlock;   // "W": one CAN just before the ACK of block n
  bool anyName = false;  // "W": store under any name, not only the device's valid ones
  // "R" of one of these names is cancelled by the simulator (CAN CAN) after
  // failReadAfterBlocks blocks: a file that fails mid-transfer while the
  // others pass.
  std::vector<std::string> failReadOf;
  std::uint32_t failReadAfterBlocks = 1;
  std::size_t keepShortBy = 0;  // "W": every file stored this many bytes shorter than received
  NoiseOptions noise;                // applied both ways, during the XMODEM exchange only

  std::string linkPath;  // when set, Start() makes a symlink here to the slave device
};

// What the simulator has done, for checks in tests.
struct SimulatorStats {
  std::uint32_t commands = 0;       // command lines answered (or ignored while silent)
  std::uint32_t filesReceived = 0;  // "W" transfers stored
  std::uint32_t filesSent = 0;      // "R" transfers completed
  std::uint32_t blocksReceived = 0;  // blocks accepted while receiving ("W"), repeats not counted
  std::uint32_t naksSent = 0;       // blocks rejected while receiving
  std::uint32_t handshakesSent = 0;  // 'C' or NAK while waiting for a first block
  std::uint32_t resends = 0;        // blocks sent again while sending
  std::uint32_t transfersAborted = 0;
  bool hungUp = false;  // the pty was closed by a hang-up misbehaviour
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();  // Stop()s
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty, starts serving, returns the slave device path. Throws
  // std::system_error when the pty cannot be made, std::logic_error when
  // already started.
  std::string Start();
  // Stops serving and closes the pty (removes the symlink). Idempotent.
  void Stop();
  bool Running() const;
  std::string DevicePath() const;

  SimulatorOptions Options() const;
  void SetOptions(const SimulatorOptions& options);

  // Raw answers: when a command line equals `command` exactly, `bytes` are sent
  // as they stand (no CR LF, no Ctrl-Z added; the answer delay still applies)
  // and the command is not otherwise carried out.
  void SetRawAnswer(const std::string& command, std::string bytes);
  void ClearRawAnswers();

  // Memory image. Names are case-sensitive.
  void PutFile(const std::string& name, std::string contents);
  std::optional<std::string> ReadFile(const std::string& name) const;
  bool RemoveFile(const std::string& name);
  std::vector<std::string> FileNames() const;  // in listing (name) order
  void ClearFiles();
  void LoadSampleFiles();  // the built-in sample set
  // Adds the hostile set of sim/HostileFiles.h (names with markup, "/",
  // control bytes ...). Names the device would refuse are stored only with
  // SimulatorOptions::anyName, so a restore of them needs that too.
  void LoadHostileFiles();
  // Loads every regular file of a folder whose name is a valid Q418 name;
  // returns the number loaded. Throws std::runtime_error for an unreadable folder.
  std::size_t LoadFolder(const std::string& folder);

  // Command lines received so far, in order (without CR/LF).
  std::vector<std::string> ReceivedCommands() const;
  SimulatorStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The content column the listing shows for a file: its first comment text
// ("(...)" or ";..."), else its first non-empty line, cut to 30 characters.
std::string ContentColumn(std::string_view contents);

// A Q418 file name: 1 to 12 letters (ISO 8859-1 letters too: "CAF\xC9"),
// digits, '_' or '-', a '.', and a three-character extension of letters and
// digits.
bool ValidDeviceName(std::string_view name);

}  // namespace q418::sim
