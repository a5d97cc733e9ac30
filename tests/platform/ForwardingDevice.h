// A serial device that hands every call to the real one, for tests that
// change one behaviour of a pseudo-terminal (what the kernel reports, or a
// thread's timing) and keep the rest.
#pragma once

#include <memory>

#include "platform/serial/SerialDevice.h"

namespace q418::platform::test {

class ForwardingDevice : public SerialDevice {
 public:
  void Open(const std::string& path, const DeviceSettings& s, const OpenLimits& l) override {
    dev_->Open(path, s, l);
  }
  void Close() override { dev_->Close(); }
  bool IsOpen() const override { return dev_->IsOpen(); }
  IoResult Read(std::span<std::uint8_t> into) override { return dev_->Read(into); }
  IoResult Write(std::span<const std::uint8_t> bytes) override { return dev_->Write(bytes); }
  WaitResult WaitInput(bool wantInput) override { return dev_->WaitInput(wantInput); }
  void SetInputWakeThreshold(std::size_t bytes) override { dev_->SetInputWakeThreshold(bytes); }
  WaitResult RestReader(std::chrono::nanoseconds d) override { return dev_->RestReader(d); }
  WaitResult WaitOutput() override { return dev_->WaitOutput(); }
  void Wake(WaitChannel channel) override { dev_->Wake(channel); }
  std::size_t KernelOutputQueued() const override { return dev_->KernelOutputQueued(); }
  void FlushInput() override { dev_->FlushInput(); }
  void FlushOutput() override { dev_->FlushOutput(); }
  std::optional<LineCounters> Counters() const override { return dev_->Counters(); }
  bool CarrierDetect() const override { return dev_->CarrierDetect(); }

 private:
  std::unique_ptr<SerialDevice> dev_ = MakeSerialDevice();
};

}  // namespace q418::platform::test
