// The kinds of serial device behind SerialDevice, for the one place that
// picks among them by name (SerialDeviceChooser.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/serial/SerialDevice.h"

namespace q418::platform {

// A local tty (one implementation file per OS).
std::unique_ptr<SerialDevice> MakeLocalSerialDevice();
ProbeResult ProbeLocalDevice(const std::string& path);

}  // namespace q418::platform
