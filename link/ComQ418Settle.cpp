// Clearing the line of a transfer that still runs on the device.
//
// A program that dies mid-transfer (killed, a machine that lost power) closes
// its port without a word. The Q418 goes on with the transfer: as a sender it
// repeats its block, as a receiver it waits for the next one, each until its
// own time-out, which can be a minute. Every command meanwhile is lost in the
// transfer, or answered by block bytes. So the line is cleared at every open:
// the cancel sequence ends such a transfer (a device that takes commands drops
// its control bytes), and whatever the device still sends is dropped until the
// line is quiet.
#include <algorithm>
#include <chrono>
#include <utility>

#include "link/ComQ418.h"
#include "link/ComQ418State.h"
#include "xmodem/BlockFormat.h"

namespace q418::link {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Quiet means no byte for this long. A device still sending stops only once
// it has read the cancel, and it may be in the middle of a block, whose bytes
// follow each other one character time apart; they reach us in bursts held
// back by a USB serial adapter (16 ms on common ones) and announced through
// the owner's event loop. 40 ms and four character times outlast both, and
// keep the open of a quiet line short: 44 ms at 9600 baud, 41 ms at 115200.
constexpr std::int64_t kQuietFloorMs = 40;
constexpr std::int64_t kQuietCharacters = 4;
// The rest of a block goes out before the device reads the cancel: the drain
// gives up after one block's time at the line's speed and a second more,
// however busy the line (noise, a device deaf to the cancel). The first
// command's recovery then has its turn.
constexpr std::int64_t kBlockBytes = 1029;
constexpr std::int64_t kDrainMarginMs = 1000;
constexpr std::int64_t kBitsPerCharacter = 10;

std::int64_t CharactersMs(std::int64_t characters, std::uint32_t baud) {
  const std::int64_t rate = std::max<std::uint32_t>(baud, 1);
  return (characters * kBitsPerCharacter * 1000 + rate - 1) / rate;
}

}  // namespace

void TComQ418::SettleLine() {
  auto& port = *s_->Port;
  const std::uint32_t baud = port.Baud();
  const milliseconds quiet(kQuietFloorMs + CharactersMs(kQuietCharacters, baud));
  const auto& cancel = xmodem::CancelSequence;

  port.DiscardInput();
  port.OnTriggerAvail = [this](platform::TComPort& sender, std::size_t) {
    sender.DiscardInput();
    s_->LastLineByte = Clock::now();
    s_->Waits.Wake();
  };
  port.SendBytes({reinterpret_cast<const char*>(cancel.data()), cancel.size()});
  // Quiet is counted from when the cancel is out on the line.
  const auto sent =
      Clock::now() + milliseconds(CharactersMs(static_cast<std::int64_t>(cancel.size()), baud));
  const auto giveUp = sent + milliseconds(CharactersMs(kBlockBytes, baud) + kDrainMarginMs);
  s_->LastLineByte = sent;
  for (;;) {
    const auto quietAt = std::max(s_->LastLineByte, sent) + quiet;
    const auto until = std::min(quietAt, giveUp);
    const auto now = Clock::now();
    if (now >= until || s_->Interrupted) break;
    s_->Waits.Block(std::chrono::ceil<milliseconds>(until - now).count());
  }
  // What the handler has not been told of yet.
  port.DiscardInput();
}

bool TComQ418::Ask(const std::string& command, std::int64_t timeoutMs, Repeat repeat) {
  const bool first = std::exchange(s_->FirstCommand, false);
  SendCommand(command);
  if (WaitAnswer(timeoutMs)) return true;
  if (!first || s_->Interrupted) return false;
  // A device that was cancelled at the open may have dropped this command
  // while it settled (it drops input until its line is quiet), or a transfer
  // was still starting then. Cleared once more, the line is ready.
  try {
    SettleLine();
  } catch (const std::exception& e) {
    throw EComQ418(50, e.what());
  }
  if (repeat == Repeat::Never) return false;
  SendCommand(command);
  return WaitAnswer(timeoutMs);
}

}  // namespace q418::link
