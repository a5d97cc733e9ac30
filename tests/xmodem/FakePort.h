// A scripted stand-in for the serial port service: a fake tick clock, an
// input queue the test fills, output captured with the tick it was queued at,
// timers and watches that fire when the test delivers events. Data-available
// follows the real service: a step is called while unread bytes wait and new
// bytes came since the last call that took nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/serial/PortService.h"

namespace q418::xmodem::test {

class FakePort : public platform::PortService {
 public:
  struct Write {
    std::uint32_t tick;
    std::vector<std::uint8_t> bytes;
  };

  // Test side.
  std::uint32_t now = 1000;
  bool open = true;
  std::size_t outCapacity = 8192;
  bool autoDrain = true;            // queued output leaves at once
  std::vector<std::uint8_t> wire;   // bytes that left the output buffer
  std::vector<Write> writes;        // every SendByte/SendBytes call
  std::deque<std::uint8_t> queued;  // output not yet on the wire (autoDrain off)
  int triggerSlots = 16;
  bool trace = false;
  std::vector<std::string> traceLines;
  std::size_t discardInputCalls = 0;
  std::vector<std::size_t> outputDiscards;  // writes.size() at each DiscardOutput
  platform::LineSettings line{115200, false, 8, 1};

  void Feed(const std::vector<std::uint8_t>& bytes);
  void DrainOutput(std::size_t n = SIZE_MAX);
  bool Attached() const { return static_cast<bool>(handler_); }
  std::size_t Unread() const { return input_.size(); }
  std::size_t Threshold() const { return threshold_; }
  // Delivers one due event (data, watch, expired timer); false when none.
  bool DeliverNext();
  // Moves the clock to the earliest armed timer; false when none is armed.
  bool AdvanceToNextTimer();
  // Closes as the real service does: users told Closing, handlers dropped,
  // users told Closed.
  void Close();

  // PortService
  bool IsOpen() const override { return open; }
  void SetAvailThreshold(std::size_t n) override { threshold_ = n; }
  std::uint32_t Ticks() const override { return now; }
  platform::TriggerHandle CreateTimer() override;
  bool ArmTimer(platform::TriggerHandle timer, std::uint32_t ticks) override;
  std::int64_t TimerLeft(platform::TriggerHandle timer) const override;
  platform::TriggerHandle CreateWatch(platform::WatchKind kind) override;
  bool ArmWatch(platform::TriggerHandle watch, std::uint32_t value) override;
  void DropTrigger(platform::TriggerHandle handle) override;
  int AttachHandler(platform::StepProc step) override;
  void DetachHandler(int id) override;
  bool ByteReady() override { return !input_.empty(); }
  std::uint8_t ReadByte() override;
  std::size_t ReadBytes(std::span<std::uint8_t> out) override;
  bool SendByte(std::uint8_t b) override;
  bool SendBytes(std::span<const std::uint8_t> bytes) override;
  void DiscardInput() override;
  void DiscardOutput() override {
    outputDiscards.push_back(writes.size());
    queued.clear();
  }
  std::size_t OutputFree() const override { return outCapacity - queued.size(); }
  std::size_t OutputUsed() const override { return queued.size(); }
  std::size_t InputUsed() const override { return input_.size(); }
  std::size_t InputFree() const override { return 8192 - input_.size(); }
  platform::LineSettings GetLineSettings() const override { return line; }
  bool CarrierPresent() const override { return true; }
  bool TraceRecording() const override { return trace; }
  void AddLogEntry(std::string_view kind, std::string_view subkind, std::string_view text) override;
  int AddPortUser(platform::PortUserProc user) override;
  void RemovePortUser(int id) override { users_.erase(id); }

  std::size_t PortUsers() const { return users_.size(); }

 private:
  struct Trigger {
    bool isTimer = true;
    platform::WatchKind kind = platform::WatchKind::OutputFree;
    bool armed = false;
    std::uint32_t expiry = 0;
    std::uint32_t value = 0;
  };

  std::deque<std::uint8_t> input_;
  std::size_t threshold_ = 1;
  std::uint64_t arrived_ = 0;    // bytes fed so far
  std::uint64_t seenHead_ = 0;   // arrived_ when a step last took nothing
  std::uint64_t taken_ = 0;
  std::map<int, Trigger> triggers_;
  int nextTrigger_ = 1;
  platform::StepProc handler_;
  int handlerId_ = 0;
  std::map<int, platform::PortUserProc> users_;
  int nextUser_ = 1;
};

}  // namespace q418::xmodem::test
