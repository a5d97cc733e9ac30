// The XMODEM-1K engine behind TTransferProtocol: the transfer record, the step
// framework shared by the transmitter and the receiver, and both state
// machines (Transmitter.cpp, Receiver.cpp).
//
// The engine is Qt-free and never blocks on the line. A transfer is started on
// the owner thread with Begin(); every later step comes from one of the port
// service's threads (its line thread for received bytes, its dispatch thread
// for timers and watches) through the procedure Begin attaches, one call at a
// time and serialised by the record's lock. Time is the service's tick count (55 ms), read only
// through the PortService, so a test drives the engine with a fake port and a
// fake clock. Everything the owner must see goes through EngineHost.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/PortService.h"
#include "platform/ProgressDisplay.h"
#include "xmodem/FileAccess.h"
#include "xmodem/Types.h"

namespace q418::xmodem {

// The owner side. Synchronous calls made from a thread other than the owner's
// wait at most 1000 ms for it; on the owner thread they are plain calls.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual void NotifyStatus(const platform::TransferSnapshot& snapshot,
                            platform::ProgressPhase phase) = 0;
  virtual void NotifyLog(int log) = 0;
  virtual void NotifyError(int code) = 0;
  // Asked only on the owner thread, inside Begin. Without a next-file handler
  // the engine searches FileMask itself.
  virtual bool HasNextFileHandler() { return false; }
  virtual bool AskNextFile(std::string& /*name*/) { return false; }
  virtual bool AskAcceptFile(std::string& /*name*/) { return true; }
  // Queued, never waited for. On the owner thread it must call
  // Engine::ReleasePortUser and then report the finish.
  virtual void QueueFinish(int errorCode) = 0;
  // Runs synchronous notifications still waiting for the owner thread; called
  // by the owner thread (Abort, Begin) while it waits for a step that may be
  // waiting for the owner.
  virtual void ServicePending() {}
};

// Step states; the values 0..20 are those of the record's state byte.
enum class State : std::uint8_t {
  txInitial, txHandshake, txGetBlock, txWtFreeSpc, txSendBlock, txDraining,
  txRplyPnding, txEndDrain, txFirstEOT, txRestEOT, txEotReply, txFinished, txDone,
  rxInitial, rxWtFrHSRply, rxWtFrBlStrt, rxCollBlock, rxProcBlck, rxFinSkip,
  rxFinished, rxDone
};
std::string_view StateName(State s);

// Figures the owner reads while a transfer runs; a copy published after every
// step so that readers never take the step lock.
struct TransferFigures {
  unsigned busy = 0;
  std::uint32_t totalErrors = 0;
  std::uint32_t blockErrors = 0;
  std::int64_t fileBytes = 0;
  std::int64_t bytesTransferred = 0;
  std::int64_t blockLength = 1024;
  std::int64_t lastBlockSize = 0;
  std::int64_t elapsedTicks = 0;
  int status = 4700;
  std::int64_t cps = 0;
  std::int64_t turnDelay = 0;
  std::int64_t overhead = 0;
  TProtocolType protocolType = TProtocolType::ptNoProtocol;
  int blockCheck = 3;
};

bool WildcardMatch(std::string_view pattern, std::string_view name);

// Pure formulas over the figures; outputUsed is the port's queued output.
std::int64_t BytesDoneOf(const TransferFigures& f, std::int64_t outputUsed);
std::int64_t SecondsForOf(const TransferFigures& f, std::int64_t bytes);

struct TransferRecord {
  platform::TriggerHandle statusTimer = 0, timeoutTimer = 0, outFreeWatch = 0,
                          outUsedWatch = 0, modemWatch = 0;
  bool elapsedRunning = false;
  TProtocolType protocolType = TProtocolType::ptNoProtocol;
  int blockCheck = 3;  // 1 checksum, 3 CRC-16
  unsigned handshakeRetry = 10, handshakeWait = 182, handshakeAttempt = 0;
  std::int64_t blockLength = 1024;
  std::uint32_t blockNumber = 0;
  unsigned transmitTimeout = 1092, finishWait = 364;
  int status = 4700;
  std::int64_t lastBlockSize = 0;
  int errorCode = 0;
  std::int64_t initialPosition = 0;
  std::vector<std::uint8_t> block;
  bool forceStatus = false;
  unsigned busy = 0;
  std::uint32_t blockErrors = 0, totalErrors = 0;
  std::int64_t cps = 0;
  unsigned overhead = 0, turnDelay = 0, statusInterval = 10;
  std::int64_t bytesTransferred = 0, elapsedTicks = 0;
  std::uint32_t elapsedStart = 0;
  bool lastBlock = false;
  bool fillOnly = false;  // transmitter: the block in hand is the fill that stands for an empty file
  std::size_t collected = 0;
  bool upcaseFileNames = true, abortNoCarrier = false;
  bool findFirstPending = false;
  std::string mask = "*.*";
  std::string destinationDirectory;
  // XMODEM part
  bool crcMode = true, oneK = true, streaming = false;
  unsigned maxBlockErrors = 5, blockWait = 91;
  std::uint8_t header = 0x02;
  std::uint8_t replyByte = 0;
  unsigned eotNakCount = 0, eotCount = 0, canCount = 0;
  std::uint32_t progressTick = 0;  // receiver: when a block was last accepted
  // Receiver: a reply waits for a quiet line (after a damaged or short block,
  // or silence after a good one); then the wait and state that follow it.
  bool purging = false;
  bool blockOwed = false;          // receiver: the expected block came damaged and is still due
  std::uint32_t purgeUntil = 0;
  std::uint8_t purgeReply = 0;
  unsigned afterPurgeWait = 0;
  State afterPurgeState = State::rxWtFrHSRply;
  std::size_t trailerLength = 4;
  // Receiver, while a block is collected: the quiet gap that ends it as short
  // (ticks, from the line's speed), the block's bytes seen at the last look
  // and how many ticks have passed since they last grew.
  std::uint32_t quietGap = 10;
  std::size_t bytesSeen = 0;
  std::uint32_t quietFor = 0;
  State state = State::txInitial;
};

class Engine : public FileAccessHost, public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(EngineHost& host);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Configuration, on the owner thread between transfers.
  void SetPort(platform::PortService* port);
  platform::PortService* Port() const { return port_; }
  void SetProtocolType(TProtocolType type);
  void SetBlockCheckMethod(TBlockCheckMethod method);
  void SetFileMask(const std::string& mask);
  std::string FileMask() const;
  void SetFileName(const std::string& name);
  std::string FileName() const;
  void SetDestinationDirectory(const std::string& dir);
  std::string DestinationDirectory() const;
  void SetUpcaseFileNames(bool on);
  void SetWriteFailAction(TWriteFailAction action);

  // Starts a transfer (owner thread). Throws ETransferProtocol without a port.
  void Begin(bool transmit);
  // Runs the cancel step on the calling thread when a transfer is busy.
  void Abort();
  // The step procedure the port service calls.
  void Step(platform::TriggerEvent kind, platform::TriggerHandle handle, int arg);
  // Owner thread, from the finish notification.
  void ReleasePortUser();

  TransferFigures Figures() const;

  // For tests and the trace: a copy of the record under the lock.
  TransferRecord RecordCopy() const;

  // FileAccessHost
  void RecordError(int code) override;
  void ClearError() override { rec_.errorCode = 0; }
  void NotifyFileStatus() override { NotifyStatus(platform::ProgressPhase::Update); }
  void FileSkipped() override;

 private:
  enum class Ev { Start, Cancel, Data, Timeout, OutFree, OutUsed, Other };

  void StepLocked(platform::TriggerEvent kind, platform::TriggerHandle handle);
  bool MorePasses();
  void FinishTransfer();
  void SendCancel();
  void OpenStatus();
  void CloseStatus();
  void ClearCounters();
  void NotifyStatus(platform::ProgressPhase phase);
  void StatusCheck();
  bool FindFirstMatch(std::string& found);
  void CloseSearch();
  void DeriveProtocolType();
  void KeepConfiguredMode();
  void StartFromConfiguredMode();
  void Publish();
  void DetachIfPending();

  // Transmitter.cpp
  void TransmitAction(Ev ev);
  bool HandshakeStep();
  void CheckOutputRoom();
  void SendBlock();
  void HandshakeByte(std::uint8_t b);
  void EotSend(bool first);
  bool AsksForAFirstBlock() const;  // the receiver asked for a first block after EOT
  void StartFillBlock();
  bool SecondCan(std::uint8_t b);  // counts CANs in a row; true at the second
  void EndOnCancel();
  int BlockReply(std::uint8_t b);  // 1 accepted, 0 retry, 2 a lone CAN (wait), -1 cancelled
  void TakeWaitingHandshake();
  bool DropStaleReplies();         // true when a CAN was among them
  void CountSilentReply();
  // Receiver.cpp
  void ReceiveAction(Ev ev);
  void SendReply(std::uint8_t b);
  bool CountTimeout();
  void ReplyWhenQuiet(std::uint8_t reply, unsigned then, State next);
  bool WaitForBlockStart(std::uint8_t& startByte);
  bool NoProgressForTooLong();  // true when it ended the transfer
  void BlockCheck();
  void UpdateAvailThreshold();
  std::size_t BlockBytesAfterHeader() const;  // number, complement, data and check
  void StartCollecting(std::int64_t length);
  bool LineWentQuiet();  // one tick passed while collecting; true: the block stopped short

  EngineHost& host_;
  platform::PortService* port_ = nullptr;
  mutable std::mutex mutex_;
  // The lock, taken on the owner thread: a dispatch-thread step may hold it
  // while it waits for the owner, so its notifications are served meanwhile
  // instead of stalling both for the notification's time limit.
  std::unique_lock<std::mutex> LockOnOwner();
  TransferRecord rec_;
  TransferFile file_;
  bool transmitting_ = false;
  bool cpsTaken_ = false;
  std::size_t availThreshold_ = 1;  // the last one given to the port
  int handlerId_ = 0;
  bool detachPending_ = false;
  int portUserId_ = 0;
  DIR* search_ = nullptr;
  std::string searchFolder_;
  std::string searchPattern_;

  // The mode set by SetProtocolType and SetBlockCheckMethod. What a transfer
  // meets on the line (a 'G' handshake, the fallback to 128-byte blocks or to
  // the checksum) holds for that transfer only; the next starts from this.
  struct Mode {
    bool crcMode = true, oneK = true, streaming = false;
    int blockCheck = 3;
    std::int64_t blockLength = 1024;
    std::uint8_t header = 0x02;
    unsigned maxBlockErrors = 5;
    TProtocolType protocolType = TProtocolType::ptNoProtocol;
  };
  Mode configured_;

  mutable std::mutex figuresMutex_;
  TransferFigures figures_;
};

}  // namespace q418::xmodem
