// The receiver: 'C' handshake (NAK after four silences), blocks of 128 or
// 1024 bytes in any mix, number/complement/check verification, EOT.
#include <algorithm>
#include <span>

#include "xmodem/BlockFormat.h"
#include "xmodem/Engine.h"
#include "xmodem/LineQuietGap.h"
#include "xmodem/Messages.h"

namespace q418::xmodem {

namespace {
// The quiet spell a NAK waits for (after a damaged block, and after a
// time-out): the rest of a damaged block, or a sender's own repeat, may
// still be coming.
constexpr unsigned QuietTicks = 2;
}  // namespace

// Sends `reply` once the line has been quiet for QuietTicks (at most a block
// wait from now), then waits `then` ticks in `next`. A NAK sent on a time-out
// of the same length as the sender's own (91 ticks is the usual repeat period
// of a sender) would cross its repeat; a sender that keeps replies waiting
// would take that NAK as the answer to the repeat, send the block twice and
// take the second ACK as the answer to the next block, which is then lost.
void Engine::ReplyWhenQuiet(std::uint8_t reply, unsigned then, State next) {
  rec_.purging = true;
  rec_.purgeReply = reply;
  rec_.purgeUntil = port_->Ticks() + rec_.blockWait;
  rec_.afterPurgeWait = then;
  rec_.afterPurgeState = next;
  port_->ArmTimer(rec_.timeoutTimer, QuietTicks);
  rec_.state = State::rxWtFrHSRply;
}

void Engine::SendReply(std::uint8_t b) {
  if (rec_.streaming && b == ACK) return;
  port_->SendByte(b);
}

bool Engine::CountTimeout() {
  ++rec_.blockErrors;
  ++rec_.totalErrors;
  if (rec_.blockErrors > rec_.maxBlockErrors) {
    RecordError(ecode::TooManyErrors);
    rec_.status = status::ProtocolError;
    rec_.forceStatus = true;
    return true;
  }
  return false;
}

// A block start also clears the EOT and CAN counts: a stray EOT or CAN that
// good blocks follow was noise, and must not end the transfer later as an end
// of file or a cancel.
bool Engine::WaitForBlockStart(std::uint8_t& startByte) {
  rec_.status = status::Ok;
  rec_.blockErrors = 0;
  while (port_->ByteReady()) {
    const std::uint8_t b = port_->ReadByte();
    if (b == SOH || b == STX) {
      rec_.eotCount = 0;
      rec_.canCount = 0;
    }
    if (b == SOH || b == STX || b == EOT || b == CAN) {
      startByte = b;
      return true;
    }
    rec_.status = status::ProtocolError;
    rec_.forceStatus = true;
    rec_.eotCount = 0;
    rec_.canCount = 0;
  }
  return false;
}

// A sender that keeps the line busy with noise or damaged blocks is given up
// after as long as silence alone would take: ten handshake periods before the
// first block, two block waits and four handshake periods after a good one.
bool Engine::NoProgressForTooLong() {
  const unsigned errors = std::max(rec_.maxBlockErrors, 1u);
  const bool started = rec_.blockNumber > 1 || rec_.bytesTransferred > 0;
  const std::uint32_t bound = started ? 2 * rec_.blockWait + (errors - 1) * rec_.handshakeWait
                                      : (4 + errors + 1) * rec_.handshakeWait;
  if (port_->Ticks() - rec_.progressTick < bound) return false;
  RecordError(ecode::TooManyErrors);
  SendCancel();
  rec_.status = status::ProtocolError;
  rec_.forceStatus = true;
  rec_.state = State::rxFinished;
  return true;
}

void Engine::BlockCheck() {
  const std::uint8_t n = rec_.block[0];
  const std::uint8_t c = rec_.block[1];
  const auto len = static_cast<std::size_t>(rec_.blockLength);
  const std::span<const std::uint8_t> data(rec_.block.data() + 2, len);
  const std::uint8_t* check = rec_.block.data() + 2 + len;
  // A number and complement that do not match are a damaged header, like a
  // damaged data field: the sender repeats the block after a NAK. Only a
  // well-formed header with an unexpected number means the two sides lost
  // step.
  const bool headerOk = c == static_cast<std::uint8_t>(~n);
  const bool checkOk = rec_.crcMode
                           ? Crc16(data) == static_cast<std::uint16_t>((check[0] << 8) | check[1])
                           : Checksum(data) == check[0];
  if (!headerOk || !checkOk) {
    // A damaged copy of the block expected next, its header intact: the
    // sender owes that block, and an EOT before it means the sender went on
    // without it (it took a stale ACK as that block's answer).
    if (headerOk && n == static_cast<std::uint8_t>(rec_.blockNumber & 0xFF)) rec_.blockOwed = true;
    ++rec_.blockErrors;
    ++rec_.totalErrors;
    port_->DiscardInput();
    rec_.status = status::BadCheck;
    return;
  }
  const auto expected = static_cast<std::uint8_t>(rec_.blockNumber & 0xFF);
  if (rec_.blockNumber != 0 && n == static_cast<std::uint8_t>(expected - 1)) {
    rec_.replyByte = ACK;
    rec_.blockErrors = 0;
    rec_.eotCount = 0;
    rec_.canCount = 0;
    rec_.progressTick = port_->Ticks();
    rec_.status = status::DuplicateBlock;
    return;
  }
  if (n != expected) {
    SendCancel();
    rec_.status = status::OutOfSequence;
    RecordError(ecode::SequenceError);
    return;
  }
  rec_.replyByte = ACK;
  rec_.blockOwed = false;
  ++rec_.blockNumber;
  rec_.bytesTransferred += rec_.blockLength;
  rec_.blockErrors = 0;
  rec_.eotCount = 0;
  rec_.canCount = 0;
  rec_.progressTick = port_->Ticks();
  rec_.errorCode = 0;
  rec_.status = status::Ok;
  rec_.forceStatus = true;
  rec_.lastBlockSize = rec_.blockLength;
}

// A block that has started is watched one tick at a time: the whole block
// wait is for the first byte of a block, not for its rest. Its bytes are
// counted as they reach the port (taken, waiting, or still in the kernel),
// since neither the step nor the port's reader wakes for each of them.
void Engine::StartCollecting(std::int64_t length) {
  rec_.blockLength = length;
  rec_.collected = 0;
  rec_.quietGap = QuietGapTicks(port_->GetLineSettings());
  rec_.bytesSeen = port_->InputArrived();
  rec_.quietFor = 0;
  port_->ArmTimer(rec_.timeoutTimer, 1);
  rec_.state = State::rxCollBlock;
}

// A block whose bytes keep coming is never cut, however slowly they come; one
// whose line stayed quiet for the gap lost a byte (or more) and will not be
// completed: its sender waits for the answer.
bool Engine::LineWentQuiet() {
  const std::size_t seen = rec_.collected + port_->InputArrived();
  if (seen != rec_.bytesSeen) {
    rec_.bytesSeen = seen;
    rec_.quietFor = 0;
  } else {
    ++rec_.quietFor;
  }
  if (rec_.quietFor >= rec_.quietGap) return true;
  port_->ArmTimer(rec_.timeoutTimer, 1);
  return false;
}

std::size_t Engine::BlockBytesAfterHeader() const {
  return static_cast<std::size_t>(rec_.blockLength) + rec_.trailerLength;
}

// While a block is collected the step is called only once the rest of it can
// be there, not for each byte or two the line hands over; a quiet line still
// ends a block that stops short (LineWentQuiet). Everywhere else single bytes
// count.
void Engine::UpdateAvailThreshold() {
  std::size_t want = 1;
  if (rec_.state == State::rxCollBlock) {
    const std::size_t need = BlockBytesAfterHeader();
    if (rec_.collected < need) want = need - rec_.collected;
  }
  if (want == availThreshold_) return;
  availThreshold_ = want;
  port_->SetAvailThreshold(want);
}

void Engine::ReceiveAction(Ev ev) {
  switch (rec_.state) {
    case State::rxInitial: {
      if (ev != Ev::Start) return;
      rec_.block.assign(MaxBlockLength + 5, 0);
      if (file_.path.empty()) {
        RecordError(ecode::NoFileName);
        SendCancel();
        rec_.block = {};
        rec_.state = State::rxDone;
        CloseStatus();
        FinishTransfer();
        return;
      }
      // The path is kept as given (see the transmitter).
      host_.NotifyLog(0);
      std::string name = file_.path;
      if (!host_.AskAcceptFile(name)) {
        SendCancel();
        rec_.status = status::FileRejected;
        rec_.state = State::rxFinSkip;
        return;
      }
      file_.path = name;
      file_.OpenTarget();
      if (rec_.errorCode != 0 || rec_.status == status::FileSkipped) {
        if (rec_.status == status::FileSkipped) RecordError(ecode::CantWrite);
        SendCancel();
        rec_.state = State::rxFinSkip;
        return;
      }
      file_.fileOffset = 0;
      rec_.replyByte = rec_.streaming ? HandshakeStreaming : rec_.crcMode ? HandshakeCrc : NAK;
      SendReply(rec_.replyByte);
      rec_.blockNumber = 1;
      rec_.eotCount = 0;
      rec_.canCount = 0;
      rec_.progressTick = port_->Ticks();
      rec_.purging = false;
      rec_.blockOwed = false;
      port_->ArmTimer(rec_.timeoutTimer, rec_.handshakeWait);
      rec_.trailerLength = rec_.crcMode ? 4 : 3;
      rec_.state = State::rxWtFrHSRply;
      return;
    }
    case State::rxWtFrHSRply:
      if (rec_.purging) {
        // The rest of a damaged block (a doubled byte, a false length) may
        // still be coming: the NAK goes out once the line has been quiet for
        // a moment, so that the repeat starts on a clean line.
        if (ev == Ev::Data) {
          port_->DiscardInput();
          if (port_->Ticks() < rec_.purgeUntil) port_->ArmTimer(rec_.timeoutTimer, QuietTicks);
        } else if (ev == Ev::Timeout) {
          rec_.purging = false;
          port_->SendByte(rec_.purgeReply);
          port_->ArmTimer(rec_.timeoutTimer, rec_.afterPurgeWait);
          rec_.state = rec_.afterPurgeState;
        }
        return;
      }
      if (ev == Ev::Data) {
        rec_.state = State::rxWtFrBlStrt;
      } else if (ev == Ev::Timeout) {
        if (CountTimeout()) {
          rec_.state = State::rxFinished;
          return;
        }
        if (rec_.replyByte == HandshakeCrc && rec_.blockErrors > 3) {
          // The sender does not answer 'C': ask for checksum blocks instead.
          rec_.blockErrors = 0;
          rec_.blockCheck = 1;
          rec_.replyByte = NAK;
          rec_.crcMode = false;
          --rec_.trailerLength;
        }
        port_->SendByte(rec_.replyByte);
        port_->ArmTimer(rec_.timeoutTimer, rec_.handshakeWait);
      }
      return;
    case State::rxWtFrBlStrt:
      if (ev == Ev::Data) {
        if (!rec_.elapsedRunning) {
          rec_.elapsedRunning = true;
          rec_.elapsedStart = port_->Ticks();
          if (rec_.streaming) rec_.maxBlockErrors = 0;
        }
        std::uint8_t start = 0;
        if (!WaitForBlockStart(start)) {
          NoProgressForTooLong();
          return;
        }
        switch (start) {
          case SOH:
          case STX:
            StartCollecting(start == SOH ? 128 : 1024);
            return;
          case EOT:
            if (rec_.blockOwed) {
              // The file would end without a block the sender still owes.
              SendCancel();
              rec_.status = status::OutOfSequence;
              RecordError(ecode::SequenceError);
              rec_.state = State::rxFinished;
              return;
            }
            rec_.canCount = 0;
            if (++rec_.eotCount == 1) {
              port_->SendByte(NAK);
              port_->ArmTimer(rec_.timeoutTimer, rec_.blockWait);
            } else {
              rec_.status = status::EndOfFile;
              port_->SendByte(ACK);
              rec_.state = State::rxFinished;
            }
            return;
          default:  // CAN
            rec_.eotCount = 0;
            if (++rec_.canCount >= 3) {
              SendCancel();
              rec_.status = status::CancelRequested;
              rec_.state = State::rxFinished;
            }
            return;
        }
      } else if (ev == Ev::Timeout) {
        if (rec_.eotCount != 0) {
          port_->SendByte(ACK);
          rec_.status = status::EndOfFile;
          rec_.state = State::rxFinished;
          return;
        }
        const bool limit = CountTimeout();
        if (limit || rec_.canCount != 0) {
          if (!limit) {
            rec_.status = status::CancelRequested;
            rec_.forceStatus = true;
          }
          rec_.state = State::rxFinished;
          return;
        }
        // Silence after an accepted block asks for a block with NAK, never
        // with ACK again: a sender whose next block was lost on the line
        // would take that ACK as the block's answer and go on without it,
        // and the file would end up short with the transfer a success. A
        // sender still waiting for the answer to the accepted block repeats
        // it on the NAK, and the repeat is acknowledged.
        if (rec_.streaming) {
          SendReply(rec_.replyByte);
          port_->ArmTimer(rec_.timeoutTimer, rec_.blockWait);
          rec_.state = State::rxWtFrHSRply;
          return;
        }
        if (rec_.replyByte == ACK) rec_.replyByte = NAK;
        ReplyWhenQuiet(rec_.replyByte, rec_.blockWait, State::rxWtFrHSRply);
      }
      return;
    case State::rxCollBlock:
      if (ev == Ev::Data) {
        rec_.replyByte = NAK;
        const std::size_t need = BlockBytesAfterHeader();
        if (rec_.collected < need) {
          const std::span<std::uint8_t> rest(rec_.block.data() + rec_.collected, need - rec_.collected);
          rec_.collected += port_->ReadBytes(rest);
        }
        if (rec_.collected >= need) rec_.state = State::rxProcBlck;
      } else if (ev == Ev::Timeout && LineWentQuiet()) {
        // A block that stopped short: a byte was lost, and the sender waits
        // for the answer (or is repeating the block by now).
        rec_.status = status::Timeout;
        ReplyWhenQuiet(NAK, rec_.blockWait, State::rxWtFrBlStrt);
      }
      return;
    case State::rxProcBlck: {
      BlockCheck();
      const bool damaged = rec_.status == status::BadCheck && !rec_.streaming;
      if (!damaged) SendReply(rec_.replyByte);
      if (rec_.status == status::Ok) {
        if (file_.WriteTargetBlock(rec_.block.data() + 2, rec_.lastBlockSize)) {
          SendCancel();
          rec_.state = State::rxFinished;
          return;
        }
        file_.fileOffset += rec_.lastBlockSize;
        port_->ArmTimer(rec_.timeoutTimer, rec_.blockWait);
        rec_.state = State::rxWtFrBlStrt;
      } else if (rec_.errorCode != 0 || rec_.streaming) {
        SendCancel();
        rec_.state = State::rxFinished;
      } else if (NoProgressForTooLong()) {
        return;
      } else if (damaged) {
        ReplyWhenQuiet(NAK, rec_.handshakeWait, State::rxWtFrHSRply);
      } else {
        port_->ArmTimer(rec_.timeoutTimer, rec_.handshakeWait);
        rec_.state = State::rxWtFrHSRply;
      }
      return;
    }
    case State::rxFinSkip:
    case State::rxFinished: {
      const bool skipped = rec_.state == State::rxFinSkip;
      file_.CloseTarget();
      host_.NotifyLog(skipped ? 3 : rec_.status == status::EndOfFile ? 1 : 2);
      rec_.block = {};
      rec_.state = State::rxDone;
      CloseStatus();
      FinishTransfer();
      return;
    }
    case State::rxDone:
      return;
    default:
      RecordError(ecode::Unrecoverable);
      rec_.state = State::rxFinished;
      return;
  }
}

}  // namespace q418::xmodem
