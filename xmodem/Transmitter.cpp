// The transmitter: handshake, numbered blocks with their replies, the
// fallback to 128-byte blocks, EOT. One action per pass; see Engine.h.
#include <algorithm>
#include <array>
#include <span>

#include "xmodem/BlockFormat.h"
#include "xmodem/Engine.h"
#include "xmodem/Messages.h"

namespace q418::xmodem {

namespace {
constexpr unsigned DrainWait = 1092;  // fixed, not TransmitTimeout
constexpr std::int64_t FallbackLength = 128;
}  // namespace

bool Engine::HandshakeStep() {
  ++rec_.handshakeAttempt;
  if (rec_.handshakeAttempt > rec_.handshakeRetry) {
    RecordError(ecode::FatalTimeout);
    return false;
  }
  port_->ArmTimer(rec_.timeoutTimer, rec_.handshakeWait);
  if (rec_.handshakeAttempt > 1) {
    ++rec_.blockErrors;
    ++rec_.totalErrors;
    rec_.forceStatus = true;
  }
  return true;
}

void Engine::CheckOutputRoom() {
  const auto need = static_cast<std::size_t>(rec_.blockLength) + BlockOverhead;
  if (port_->OutputFree() < need) {
    rec_.state = State::txWtFreeSpc;
    port_->ArmTimer(rec_.timeoutTimer, rec_.transmitTimeout);
    port_->ArmWatch(rec_.outFreeWatch, static_cast<std::uint32_t>(need));
  } else {
    rec_.state = State::txSendBlock;
  }
}

// One CAN byte can be noise; a receiver that cancels sends several. Two in a
// row end the transfer, a lone one is forgotten at the next other byte.
bool Engine::SecondCan(std::uint8_t b) {
  if (b != CAN) {
    rec_.canCount = 0;
    return false;
  }
  return ++rec_.canCount >= 2;
}

void Engine::EndOnCancel() {
  rec_.status = status::CancelRequested;
  rec_.forceStatus = true;
  rec_.state = State::txFinished;
}

void Engine::HandshakeByte(std::uint8_t b) {
  rec_.status = status::Ok;
  if (SecondCan(b)) {
    EndOnCancel();
    return;
  }
  switch (b) {
    case NAK:
      rec_.blockCheck = 1;
      rec_.crcMode = false;
      break;
    case HandshakeCrc:
      rec_.blockCheck = 3;
      rec_.crcMode = true;
      break;
    case HandshakeStreaming:
      rec_.blockCheck = 3;
      rec_.crcMode = true;
      rec_.streaming = true;
      break;
    case CAN:
      return;  // the first of a cancel, or noise
    default:
      rec_.status = status::ProtocolError;
      rec_.forceStatus = true;
      if (!HandshakeStep()) rec_.state = State::txFinished;
      return;
  }
  DeriveProtocolType();
  rec_.elapsedRunning = true;
  rec_.elapsedStart = port_->Ticks();
  file_.fileOffset = 0;
  rec_.blockErrors = 0;
  rec_.totalErrors = 0;
  if (rec_.streaming) rec_.maxBlockErrors = 0;
  rec_.status = status::Ok;
  rec_.state = State::txGetBlock;
}

int Engine::BlockReply(std::uint8_t b) {
  if (SecondCan(b)) {
    rec_.status = status::CancelRequested;
    rec_.forceStatus = true;
    return -1;
  }
  switch (b) {
    case ACK:
      rec_.status = status::Ok;
      if (!rec_.fillOnly) {
        rec_.bytesTransferred += rec_.blockLength;
        file_.fileOffset += rec_.blockLength;
      }
      ++rec_.blockNumber;
      return 1;
    case CAN:
      return 2;  // wait for the next byte
    case NAK:
      ++rec_.blockErrors;
      ++rec_.totalErrors;
      rec_.status = status::BadCheck;
      rec_.forceStatus = true;
      return 0;
    default:
      ++rec_.blockErrors;
      ++rec_.totalErrors;
      rec_.status = status::ProtocolError;
      rec_.forceStatus = true;
      return 0;
  }
}

// A receiver sends its first handshake byte as soon as it is ready, which
// can be before the transfer starts (a device answers the command that
// announces the file and then asks for the first block). That byte is not
// stale: thrown away, it would cost a whole repeat interval of the receiver.
// The bytes before it are (a line ending or noise) and are dropped, as is
// anything waiting that holds no handshake byte.
void Engine::TakeWaitingHandshake() {
  while (port_->ByteReady()) {
    const std::uint8_t b = port_->ReadByte();
    if (b == NAK || b == HandshakeCrc || b == HandshakeStreaming) {
      HandshakeByte(b);
      return;
    }
  }
}

// Bytes already waiting when a block goes out were sent before the receiver
// had it, so none of them answers it. Taken as its reply, a doubled ACK from a
// noisy line would skip the block, and the receiver, still waiting for it,
// would accept the EOT with the file short. Two CANs in a row among them
// still cancel, as they would as a reply.
bool Engine::DropStaleReplies() {
  bool cancelled = false;
  while (port_->ByteReady()) cancelled = SecondCan(port_->ReadByte()) || cancelled;
  return cancelled;
}

// A reply that does not come counts as a failed attempt, as a NAK does: a
// receiver that has gone silent (it gave up, or its answers are lost) would
// otherwise be sent the same block, or EOT, every few seconds for ever.
void Engine::CountSilentReply() {
  ++rec_.blockErrors;
  ++rec_.totalErrors;
  rec_.status = status::Timeout;
  rec_.forceStatus = true;
}

void Engine::SendBlock() {
  if (rec_.blockErrors > rec_.maxBlockErrors) {
    if (rec_.oneK && rec_.blockLength == 1024) {
      rec_.blockLength = FallbackLength;
      rec_.header = SOH;
      rec_.blockErrors = 0;
      // The block in hand was read as 1024 bytes; only its first 128 go out
      // under this number. When more of the file's bytes are in it than that,
      // it is no longer the last block: the following reads fetch the rest.
      if (rec_.lastBlock && rec_.lastBlockSize > FallbackLength) rec_.lastBlock = false;
      rec_.lastBlockSize = std::min(rec_.lastBlockSize, FallbackLength);
    } else {
      SendCancel();
      RecordError(ecode::TooManyErrors);
      return;
    }
  }
  // The whole block is queued at once: one write to the line, not three.
  const auto len = static_cast<std::size_t>(rec_.blockLength);
  const std::span<const std::uint8_t> data(rec_.block.data(), len);
  const auto head = BlockHeader(rec_.header, rec_.blockNumber);
  std::array<std::uint8_t, 3 + 1024 + 2> frame;
  std::size_t n = 0;
  for (std::uint8_t b : head) frame[n++] = b;
  std::copy(data.begin(), data.end(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  n += len;
  if (rec_.crcMode) {
    const std::uint16_t crc = Crc16(data);
    frame[n++] = static_cast<std::uint8_t>(crc >> 8);
    frame[n++] = static_cast<std::uint8_t>(crc & 0xFF);
  } else {
    frame[n++] = Checksum(data);
  }
  port_->SendBytes({frame.data(), n});
}

void Engine::EotSend(bool first) {
  rec_.status = status::Ok;
  if (first) {
    rec_.blockErrors = 0;
    rec_.eotNakCount = 0;
  }
  port_->DiscardInput();
  port_->SendByte(EOT);
}

// An empty file ends with EOT at once, which most receivers take (the
// simulated Q418 after its usual NAK of a first EOT). Some take no EOT before
// a first block and ask for that block again, with 'C' or NAK, to the
// repeated EOT as well: asked twice (the first NAK is a receiver's usual
// check of a first EOT, a first 'C' may have crossed the EOT on the line),
// the transmitter sends one 128-byte block of fill (every receiver takes
// 128-byte blocks), then EOT. A get cuts a file at its first 0x1A, so the
// file reads back empty.
bool Engine::AsksForAFirstBlock() const {
  return rec_.blockNumber == 1 && !rec_.fillOnly && rec_.eotNakCount >= 2;
}

void Engine::StartFillBlock() {
  std::fill_n(rec_.block.begin(), FallbackLength, FillByte);
  rec_.blockLength = FallbackLength;
  rec_.header = SOH;
  rec_.lastBlockSize = FallbackLength;
  rec_.lastBlock = true;
  rec_.fillOnly = true;
  rec_.blockErrors = 0;
  rec_.status = status::Ok;
  CheckOutputRoom();
}

void Engine::TransmitAction(Ev ev) {
  switch (rec_.state) {
    case State::txInitial: {
      if (ev != Ev::Start) return;
      rec_.block.assign(MaxBlockLength, 0);
      // The path is kept as given: on a case-sensitive file system an
      // upper-cased path would name another file.
      host_.NotifyLog(4);
      rec_.status = status::Handshaking;
      rec_.forceStatus = true;
      file_.OpenSource();
      if (rec_.errorCode != 0) {
        // The receiver has already accepted the transfer: cancel it rather
        // than leave it waiting for a first block.
        SendCancel();
        rec_.state = State::txFinished;
        return;
      }
      rec_.blockNumber = 1;
      rec_.fillOnly = false;
      rec_.handshakeAttempt = 0;
      rec_.canCount = 0;
      rec_.state = HandshakeStep() ? State::txHandshake : State::txFinished;
      if (rec_.state == State::txHandshake) TakeWaitingHandshake();
      return;
    }
    case State::txHandshake:
      if (ev == Ev::Data) {
        if (port_->ByteReady()) HandshakeByte(port_->ReadByte());
      } else if (ev == Ev::Timeout) {
        if (!HandshakeStep()) rec_.state = State::txFinished;
      }
      return;
    case State::txGetBlock:
      rec_.lastBlockSize = rec_.blockLength;
      rec_.blockErrors = 0;
      rec_.lastBlock = file_.ReadSourceBlock(rec_.block.data(), rec_.lastBlockSize);
      CheckOutputRoom();
      return;
    case State::txWtFreeSpc:
      if (ev == Ev::OutFree) {
        rec_.state = State::txSendBlock;
      } else if (ev == Ev::Timeout) {
        RecordError(ecode::FatalTimeout);
        rec_.state = State::txFinished;
      } else if (ev == Ev::Data && rec_.streaming) {
        while (port_->ByteReady()) {
          if (SecondCan(port_->ReadByte())) {
            EndOnCancel();
            break;
          }
        }
      }
      return;
    case State::txSendBlock: {
      // A file that cannot be read to its end is cancelled, never ended with
      // EOT: the receiver would keep the part it has as the whole file.
      if (rec_.errorCode != 0) {
        SendCancel();
        rec_.state = State::txFinished;
        return;
      }
      if (rec_.lastBlockSize == 0) {
        rec_.state = State::txFirstEOT;
        return;
      }
      if (!rec_.streaming && DropStaleReplies()) {
        rec_.status = status::CancelRequested;
        rec_.forceStatus = true;
        rec_.state = State::txFinished;
        return;
      }
      SendBlock();
      rec_.forceStatus = true;
      if (rec_.errorCode != 0) {  // the cancel sequence is queued: let it go out
        rec_.state = State::txFinished;
        return;
      }
      if (!rec_.streaming) {
        port_->ArmTimer(rec_.timeoutTimer, DrainWait);
        port_->ArmWatch(rec_.outUsedWatch, 0);
        rec_.state = State::txDraining;
        return;
      }
      // Streaming: no per-block reply; the block counts as accepted now.
      rec_.bytesTransferred += rec_.blockLength;
      ++rec_.blockNumber;
      file_.fileOffset += rec_.blockLength;
      if (port_->ByteReady()) {
        const std::uint8_t b = port_->ReadByte();
        if (SecondCan(b) || b == NAK) {
          rec_.status = status::CancelRequested;
          rec_.forceStatus = true;
        }
      }
      if (rec_.status == status::CancelRequested) {
        port_->DiscardOutput();
        rec_.state = State::txFinished;
      } else if (rec_.lastBlock) {
        unsigned wait = rec_.finishWait;
        if (wait == 0) {
          const std::int64_t cps = std::max<std::int64_t>(rec_.cps, 1);
          const auto ring = static_cast<std::int64_t>(port_->InputUsed() + port_->InputFree());
          wait = static_cast<unsigned>((ring / cps * 182 / 10 + rec_.blockWait) * 2);
        }
        port_->ArmTimer(rec_.timeoutTimer, wait);
        port_->ArmWatch(rec_.outUsedWatch, 0);
        rec_.state = State::txEndDrain;
      } else {
        rec_.state = State::txGetBlock;
      }
      return;
    }
    case State::txDraining:
      // A byte that comes while the block is still going out cannot answer
      // it: the receiver has not had the whole block yet. Such bytes are
      // dropped (two CANs still cancel); the reply is read once it is out.
      if (ev == Ev::Data && port_->OutputUsed() > 0) {
        if (DropStaleReplies()) {
          port_->DiscardOutput();
          EndOnCancel();
        }
        return;
      }
      if (ev == Ev::OutUsed || ev == Ev::Data || ev == Ev::Timeout) {
        port_->ArmTimer(rec_.timeoutTimer, rec_.blockWait);
        rec_.state = State::txRplyPnding;
      }
      return;
    case State::txRplyPnding:
      if (ev == Ev::Data) {
        if (!port_->ByteReady()) return;
        const int r = BlockReply(port_->ReadByte());
        if (r == 2) return;
        if (r > 0) {
          rec_.state = rec_.lastBlock ? State::txFirstEOT : State::txGetBlock;
        } else if (r < 0) {
          port_->DiscardOutput();
          rec_.state = State::txFinished;
        } else {
          CheckOutputRoom();
        }
      } else if (ev == Ev::Timeout) {
        CountSilentReply();
        CheckOutputRoom();
      }
      return;
    case State::txEndDrain:
      if (ev == Ev::OutUsed || ev == Ev::Timeout) rec_.state = State::txFirstEOT;
      return;
    case State::txFirstEOT:
      EotSend(true);
      port_->ArmTimer(rec_.timeoutTimer, rec_.transmitTimeout);
      rec_.state = State::txEotReply;
      return;
    case State::txRestEOT:
      EotSend(false);
      port_->ArmTimer(rec_.timeoutTimer, rec_.blockWait);
      if (rec_.blockErrors > rec_.maxBlockErrors) {
        RecordError(ecode::TooManyErrors);
        rec_.state = State::txFinished;
      } else {
        rec_.state = State::txEotReply;
      }
      return;
    case State::txEotReply:
      if (ev == Ev::Data) {
        if (!port_->ByteReady()) return;
        const std::uint8_t b = port_->ReadByte();
        if (SecondCan(b)) {
          EndOnCancel();
          return;
        }
        switch (b) {
          case ACK:
            rec_.status = status::EndOfFile;
            rec_.state = State::txFinished;
            break;
          case CAN:
            break;  // wait for the next byte
          case NAK:
            ++rec_.eotNakCount;
            if (AsksForAFirstBlock()) {
              StartFillBlock();
            } else if (rec_.eotNakCount >= 3) {
              SendCancel();
              RecordError(ecode::TooManyErrors);
              rec_.state = State::txFinished;
            } else {
              rec_.state = State::txRestEOT;
            }
            break;
          case HandshakeCrc:
            if (rec_.blockNumber == 1 && !rec_.fillOnly) {
              // Asked for a first block, like a NAK of EOT. A repeated
              // handshake may also have crossed the EOT on the line.
              ++rec_.eotNakCount;
              if (AsksForAFirstBlock()) {
                StartFillBlock();
              } else {
                rec_.state = State::txRestEOT;
              }
              break;
            }
            [[fallthrough]];  // after a block, a 'C' is no reply to EOT
          default:
            ++rec_.blockErrors;
            ++rec_.totalErrors;
            rec_.status = status::ProtocolError;
            rec_.state = State::txRestEOT;
            break;
        }
      } else if (ev == Ev::Timeout) {
        CountSilentReply();
        rec_.state = State::txRestEOT;
      }
      return;
    case State::txFinished:
      if (rec_.status != status::EndOfFile || rec_.errorCode != 0) port_->DiscardInput();
      file_.CloseSource();
      host_.NotifyLog(rec_.status == status::EndOfFile ? 5 : 6);
      rec_.block = {};
      rec_.state = State::txDone;
      CloseStatus();
      FinishTransfer();
      return;
    case State::txDone:
      return;
    default:
      // A receive state while sending cannot arise; end the transfer rather
      // than run on in an unknown state.
      RecordError(ecode::Unrecoverable);
      rec_.state = State::txFinished;
      return;
  }
}

}  // namespace q418::xmodem
