/*
 * Serves one client in a loop: read a command line, take a copy of the options, record the
 * command, then answer it or run a file transfer to its end before reading the next. The option
 * copy stays fixed for the whole command, so a change made meanwhile takes effect with a later
 * one. The state lock is taken only for short accesses to shared data and is never held while the
 * line is read or written. FreeKb takes that lock itself, so it must be called without it.
 */
#include "sim/Session.h"

#include <algorithm>

#include <charconv>
#include <cstdio>

#include "sim/SimXmodem.h"

namespace q418::sim {

namespace {

using std::chrono::milliseconds;

// Bytes beyond this length are dropped, but the command still ends at its CR.
constexpr std::size_t kMaxCommand = 4096;
constexpr char kCtrlZ = 0x1A;
constexpr milliseconds kSettleQuiet{200};

// The closing line of a listing describes no file; the PC drops it.
std::string ClosingLine(std::size_t files, std::uint64_t freeKb) {
  // Two 20-digit numbers and the fixed text make 61 characters, so the buffer holds the largest
  // values.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4zu File(s)     %8llu kb free", files,
                static_cast<unsigned long long>(freeKb));
  return buf;
}

// These entries exist only in the listing and are not put in memory. Number 7 gives GEN00007.Q4I.
std::string GeneratedLine(std::uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "GEN%05u.Q4I", i);
  char contents[48];
  std::snprintf(contents, sizeof contents, "(GENERATED PROGRAM %u)", i);
  return ListingLine(name, contents);
}

// The filler depends only on the column, so a test can predict it: the pattern has 37 characters,
// and column 40 (from 0) gets index 3, a '2'. Lines already long enough stay as they are.
void PadLine(std::string& line, std::size_t length) {
  static constexpr std::string_view kPattern = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  while (line.size() < length) line += kPattern[line.size() % kPattern.size()];
}

// maxRetries is not set here and keeps the default from XferLimits.
XferLimits LimitsFrom(const SimulatorOptions& o, std::optional<std::uint32_t> stopAfter) {
  XferLimits limits;
  limits.handshakeInterval = o.handshakeInterval;
  limits.blockTimeout = o.blockTimeout;
  limits.transferTimeout = o.transferTimeout;
  limits.checksum = o.receiveWithChecksum;
  limits.stopAfterBlocks = stopAfter;
  limits.strayOffset = o.strayByteOffset;
  limits.strayByte = o.strayByte;
  limits.damagedHeaderBlock = o.damagedHeaderBlock;
  limits.canBeforeAckBlock = o.canBeforeAckBlock;
  return limits;
}

// The earlier of the two limits ends the transfer, and EndedEarly then works out which one it was.
// With hang-up at 5 and stall at 3 this gives 3, and since 3 is below 5 the line stalls.
std::optional<std::uint32_t> StopAfter(const SimulatorOptions& o) {
  if (o.hangUpAfterBlocks && o.stallAfterBlocks) {
    return std::min(*o.hangUpAfterBlocks, *o.stallAfterBlocks);
  }
  return o.hangUpAfterBlocks ? o.hangUpAfterBlocks : o.stallAfterBlocks;
}

}  // namespace

void Session::Run() {
  for (;;) {
    const std::string command = ReadCommandLine();
    // Taken after the read, which may have waited for a long time, so options set during the wait
    // already apply to this command.
    const SimulatorOptions options = state_.Snapshot();
    if (options.baud != line_.Baud()) line_.SetBaud(options.baud);
    line_.SetTurnaround(options.turnaround);
    // Copied out under the lock, so the answer can be written after the lock is released.
    std::optional<std::string> raw;
    {
      std::lock_guard lock(state_.mutex);
      state_.commands.push_back(command);
      ++state_.stats.commands;
      const auto it = state_.rawAnswers.find(command);
      if (it != state_.rawAnswers.end()) raw = it->second;
    }
    // A silent device still records the command, and silence wins over a raw answer.
    if (options.silent) continue;
    if (raw) {
      line_.Pause(options.answerDelay);
      // Raw bytes go out as they are, with no CR LF or Ctrl-Z added.
      line_.Write(*raw);
      continue;
    }
    Handle(command, options);
  }
}

std::string Session::ReadCommandLine() {
  std::string command;
  for (;;) {
    // There is no deadline between commands; a stop leaves this loop as an exception.
    const auto b = line_.Read(SteadyClock::time_point::max());
    if (!b) continue;
    if (*b == '\r') return command;
    // LF and the other control bytes (stray XMODEM replies, cancel sequences)
    // are no part of a command.
    if (*b < 0x20) continue;
    if (command.size() < kMaxCommand) command.push_back(static_cast<char>(*b));
  }
}

// Every normal answer ends with CR LF and Ctrl-Z, which marks its end for the client.
void Session::AnswerNow(std::string_view text) {
  std::string bytes(text);
  bytes += "\r\n";
  bytes += kCtrlZ;
  line_.Write(bytes);
}

void Session::Answer(std::string_view text, const SimulatorOptions& options) {
  line_.Pause(options.answerDelay);
  AnswerNow(text);
}

// Passing the name of a file about to be overwritten leaves its present size out of the used
// space. A set memoryFreeKb overrides the calculation.
std::uint64_t Session::FreeKb(const SimulatorOptions& options, const std::string& replacing) const {
  if (options.memoryFreeKb) return *options.memoryFreeKb;
  std::lock_guard lock(state_.mutex);
  const std::uint64_t used = state_.memory.UsedKbWithout(replacing);
  // The comparison keeps the unsigned subtraction from wrapping when memory is overfull.
  return used >= options.memorySizeKb ? 0 : options.memorySizeKb - used;
}

// Names match exactly and in upper case. The prefixes include their space, so a bare "DIR" is an
// unknown command.
void Session::Handle(const std::string& command, const SimulatorOptions& options) {
  const std::string_view cmd(command);
  if (cmd == "FMODE?") {
    Answer(options.notInComMode ? "ERROR NOT IN COM MODE" : "OK", options);
  } else if (cmd == "VER") {
    Answer(options.version, options);
  } else if (cmd == "SFSIZE") {
    Answer(std::to_string(options.memorySizeKb), options);
  } else if (cmd == "SFFREE") {
    Answer(std::to_string(FreeKb(options, {})), options);
  } else if (cmd == "FNBR") {
    std::size_t count;
    {
      std::lock_guard lock(state_.mutex);
      count = state_.memory.Count();
    }
    Answer(std::to_string(count), options);
  } else if (cmd.starts_with("DIR ")) {
    SendListing(cmd.substr(4), options);
  } else if (cmd.starts_with("DEL ")) {
    Delete(std::string(cmd.substr(4)), options);
  } else if (cmd.starts_with("FILE ")) {
    File(cmd.substr(5), options);
  } else {
    Answer("ERROR UNKNOWN COMMAND", options);
  }
}

void Session::SendListing(std::string_view argument, const SimulatorOptions& options) {
  long number = -1;
  // The number must fill the whole argument: "1x", " 1" and an empty argument are all refused.
  const auto [end, ec] =
      std::from_chars(argument.data(), argument.data() + argument.size(), number);
  const auto filter = (ec == std::errc() && end == argument.data() + argument.size())
                          ? FilterFromNumber(number)
                          : std::nullopt;
  if (!filter) {
    Answer("ERROR BAD FILTER", options);
    return;
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(state_.mutex);
    lines = state_.memory.ListingLines(*filter);
  }
  for (std::uint32_t i = 1; i <= options.generatedEntries; ++i) lines.push_back(GeneratedLine(i));
  if (options.longLineBytes > 0) {
    for (auto& l : lines) PadLine(l, options.longLineBytes);
  }
  // Added after the padding, so it keeps its normal length. The count is taken before the line is
  // appended and includes generated entries.
  lines.push_back(ClosingLine(lines.size(), FreeKb(options, {})));

  line_.Pause(options.answerDelay);
  // The listing is written piece by piece instead of through Answer, so that a gap can come before
  // each line.
  line_.Write(options.badListingHeader ? "DIR ERROR\r\n" : "OK\r\n");
  for (const auto& l : lines) {
    line_.Pause(options.listingLineGap);
    line_.Write(l + "\r\n");
  }
  line_.Write(std::string(1, kCtrlZ));
}

void Session::Delete(const std::string& name, const SimulatorOptions& options) {
  if (options.refuseDelete) {
    Answer("ERROR DELETE REFUSED", options);
    return;
  }
  bool removed;
  {
    std::lock_guard lock(state_.mutex);
    removed = state_.memory.Remove(name);
  }
  Answer(removed ? "OK" : "ERROR FILE NOT FOUND", options);
}

void Session::File(std::string_view arguments, const SimulatorOptions& options) {
  // "NAME W" or "NAME R": the mode is the last word, the name all before it.
  const auto space = arguments.rfind(' ');
  // A space at position 0 would leave an empty name. "MY PART.Q4I R" splits at the last space into
  // "MY PART.Q4I" and "R".
  if (space == std::string_view::npos || space == 0) {
    Answer("ERROR BAD FILE COMMAND", options);
    return;
  }
  const std::string name(arguments.substr(0, space));
  const std::string_view mode = arguments.substr(space + 1);
  if (mode == "W") {
    ReceiveFile(name, options);
  } else if (mode == "R") {
    SendFile(name, options);
  } else {
    Answer("ERROR BAD FILE COMMAND", options);
  }
}

// After an upload the file is already stored at this point, so a wrong or absent end answer does
// not undo it.
void Session::EndAnswer(std::string_view text, const SimulatorOptions& options) {
  if (options.noEndAnswer) return;
  line_.Pause(options.endAnswerDelay);
  AnswerNow(options.wrongEndAnswer ? "ERROR WRITE FAILED" : text);
}

void Session::SwallowStall(const SimulatorOptions& options) {
  int cans = 0;
  for (;;) {
    const auto b = line_.ReadFor(options.transferTimeout);
    if (!b) return;
    // The two CANs must be adjacent: CAN, 'C', CAN does not end the stall.
    cans = *b == kCan ? cans + 1 : 0;
    if (cans >= 2) break;
  }
  line_.DiscardUntilQuiet(kSettleQuiet, options.transferTimeout);
}

// All refusals come before the "OK", because after it the line belongs to XMODEM until the
// transfer ends.
void Session::ReceiveFile(const std::string& name, const SimulatorOptions& options) {
  if (options.refuseFile) {
    Answer("ERROR FILE REFUSED", options);
    return;
  }
  if (!options.anyName && !ValidDeviceName(name)) {
    Answer("ERROR INVALID NAME", options);
    return;
  }
  // The command carries no size, so only a completely full memory can be refused here; the real
  // size is checked after the transfer.
  if (FreeKb(options, name) == 0) {
    Answer("ERROR MEMORY FULL", options);
    return;
  }
  Answer("OK", options);

  // Noise is on for the transfer alone, so the answers around it are unaffected.
  line_.SetNoise(options.noise);
  const XferResult result = ReceiveXmodem(line_, LimitsFrom(options, StopAfter(options)));
  line_.SetNoise({});
  {
    std::lock_guard lock(state_.mutex);
    // Counted before the outcome is looked at, so broken-off transfers add their blocks too.
    state_.stats.blocksReceived += result.blocks;
    state_.stats.naksSent += result.naks;
    state_.stats.handshakesSent += result.handshakes;
  }

  // Hang up when the next block starts: closing the pty at once could throw
  // away the ACK of the last block before the client reads it.
  if (EndedEarly(result, options, HangUp::WhenTheNextBlockStarts)) return;

  std::string data = result.data;
  // XMODEM carries no file length, so the data ends at the first fill byte. An 1835-byte file
  // arrives as 2048 bytes and loses 213 here.
  const auto fill = data.find(static_cast<char>(kFill));
  if (fill != std::string::npos) data.resize(fill);
  // The minimum stops the size from wrapping below zero when the file is shorter than the cut.
  data.resize(data.size() - std::min(data.size(), options.keepShortBy));
  // Rounds up to whole kilobytes: 0 bytes need 0, 1024 need 1 and 1025 need 2.
  const std::uint64_t needKb = (data.size() + 1023) / 1024;
  if (needKb > FreeKb(options, name)) {
    EndAnswer("ERROR MEMORY FULL", options);
    return;
  }
  {
    std::lock_guard lock(state_.mutex);
    state_.memory.Put(name, std::move(data));
    ++state_.stats.filesReceived;
  }
  EndAnswer("OK", options);
}

bool Session::EndedEarly(const XferResult& result, const SimulatorOptions& options, HangUp hangUp) {
  if (result.end == XferEnd::Completed) return false;
  if (result.end == XferEnd::StoppedAfterBlocks) {
    // When both limits are equal, the hang-up wins over the stall.
    if (options.hangUpAfterBlocks && result.blocks >= *options.hangUpAfterBlocks) {
      if (hangUp == HangUp::WhenTheNextBlockStarts) line_.ReadFor(options.transferTimeout);
      // The throw leaves before the abort count below; Impl::Serve sets hungUp instead.
      throw HangUpRequested{};
    }
    SwallowStall(options);
  } else {
    // Leftover block data may contain printable bytes, which ReadCommandLine would otherwise
    // collect into the next command.
    line_.DiscardUntilQuiet(kSettleQuiet, options.blockTimeout);
  }
  std::lock_guard lock(state_.mutex);
  ++state_.stats.transfersAborted;
  return true;
}

void Session::SendFile(const std::string& name, const SimulatorOptions& options) {
  std::optional<std::string> contents;
  {
    std::lock_guard lock(state_.mutex);
    // Sends from a copy, so changes to memory during the transfer do not affect it.
    contents = state_.memory.Read(name);
  }
  if (options.refuseFile) {
    Answer("ERROR FILE REFUSED", options);
    return;
  }
  if (!contents) {
    Answer("ERROR FILE NOT FOUND", options);
    return;
  }
  Answer("OK", options);

  const bool failThis = std::find(options.failReadOf.begin(), options.failReadOf.end(), name) !=
                       options.failReadOf.end();
  line_.SetNoise(options.noise);
  // A file marked to fail uses its own block limit in place of the hang-up and stall limits. If it
  // has fewer blocks than that, it is sent normally.
  const XferResult result = SendXmodem(
      line_, *contents,
      LimitsFrom(options, failThis ? std::optional(options.failReadAfterBlocks) : StopAfter(options)));
  line_.SetNoise({});
  {
    std::lock_guard lock(state_.mutex);
    state_.stats.resends += result.resends;
  }
  if (failThis && result.end == XferEnd::StoppedAfterBlocks) {
    // The device gives up on this file: CAN CAN CAN, and back to commands at
    // once (the peer's replies are control bytes, which commands ignore).
    line_.Write(std::string(3, static_cast<char>(kCan)));
    std::lock_guard lock(state_.mutex);
    ++state_.stats.transfersAborted;
    return;
  }

  // After a reached block limit the last byte taken was the client's ACK, so there is no ACK of
  // ours to lose by closing at once.
  if (EndedEarly(result, options, HangUp::AtOnce)) return;
  {
    std::lock_guard lock(state_.mutex);
    ++state_.stats.filesSent;
  }
  EndAnswer("OK", options);
}

}  // namespace q418::sim
