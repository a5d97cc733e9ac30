// MakeSerialDevice's device: at each open it becomes a network device for a
// network port name and a local tty for anything else, so that nothing above
// it knows which kind is open.
#include <chrono>

#include "platform/network/NetworkPortName.h"
#include "platform/network/NetworkSerialDevice.h"
#include "platform/serial/PortError.h"
#include "platform/serial/SerialDeviceKinds.h"

namespace q418::platform {
namespace {

// Bounds Probe only; an open is bounded by its OpenLimits.
constexpr std::chrono::seconds kNetworkProbeBound{1};

// Forwards calls to active_, the device chosen by the latest Open. active_ is null until the first
// Open and stays set after Close, so the calls that forward without a null test need an earlier
// Open; the guarded ones do nothing or give an empty answer before it.
class ChosenSerialDevice final : public SerialDevice {
 public:
  void Open(const std::string& path, const DeviceSettings& settings,
            const OpenLimits& limits) override {
    // Assigning active_ below destroys the earlier device, so one that is still open has to be
    // closed first.
    if (active_ && active_->IsOpen()) throw EComPort(PortErrorKind::Other, "Port already open");
    if (LooksLikeUrl(path))  // a malformed one is refused by name there
      active_ = std::make_unique<NetworkSerialDevice>();
    else
      active_ = MakeLocalSerialDevice();
    // If this throws, active_ keeps the device that failed to open, and IsOpen answers from it.
    active_->Open(path, settings, limits);
  }
  void Close() override {
    if (active_) active_->Close();
  }
  bool IsOpen() const override { return active_ && active_->IsOpen(); }
  IoResult Read(std::span<std::uint8_t> into) override { return active_->Read(into); }
  IoResult Write(std::span<const std::uint8_t> bytes) override { return active_->Write(bytes); }
  WaitResult WaitInput(bool wantInput) override { return active_->WaitInput(wantInput); }
  void SetInputWakeThreshold(std::size_t bytes) override {
    if (active_) active_->SetInputWakeThreshold(bytes);
  }
  WaitResult RestReader(std::chrono::nanoseconds d) override { return active_->RestReader(d); }
  WaitResult WaitOutput() override { return active_->WaitOutput(); }
  void Wake(WaitChannel channel) override {
    if (active_) active_->Wake(channel);
  }
  std::size_t KernelOutputQueued() const override { return active_->KernelOutputQueued(); }
  std::size_t KernelInputQueued() const override { return active_->KernelInputQueued(); }
  void FlushInput() override { active_->FlushInput(); }
  void FlushOutput() override { active_->FlushOutput(); }
  std::optional<LineCounters> Counters() const override {
    return active_ ? active_->Counters() : std::nullopt;
  }
  bool CarrierDetect() const override { return active_ && active_->CarrierDetect(); }

 private:
  std::unique_ptr<SerialDevice> active_;
};

}  // namespace

// The kind of device is not settled here; each Open picks it from the path.
std::unique_ptr<SerialDevice> MakeSerialDevice() {
  return std::make_unique<ChosenSerialDevice>();
}

ProbeResult SerialDevice::Probe(const std::string& path) {
  if (LooksLikeUrl(path)) {
    const std::optional<NetworkPortName> name = ParseNetworkPortName(path);
    // A malformed name gives Absent without a connection attempt, and so does a port that cannot
    // be reached within the bound. InUse and NoPermission come from local devices only.
    return name && NetworkSerialDevice::Reachable(*name, kNetworkProbeBound) ? ProbeResult::Opens
                                                                            : ProbeResult::Absent;
  }
  return ProbeLocalDevice(path);
}

bool SerialDevice::MayOpen(const std::string& path) {
  if (LooksLikeUrl(path)) return ParseNetworkPortName(path).has_value();
  // A busy or forbidden device still passes, so that Open runs and its exception can give the
  // reason.
  return ProbeLocalDevice(path) != ProbeResult::Absent;
}

}  // namespace q418::platform
