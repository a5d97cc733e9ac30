// Maps port numbers ("COMn") to device paths. A [Ports] section of
// Q418File.ini (COM5=/dev/ttyUSB0) overrides the default table:
// COM1-32 = /dev/ttyS0-31, COM33-64 = /dev/ttyUSB0-31, COM65-96 = /dev/ttyACM0-31.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace q418::platform {

class PortMap {
 public:
  PortMap() = default;
  // Reads the [Ports] section of an INI file; a missing or unreadable file
  // gives the default table alone.
  static PortMap FromIniFile(const std::string& iniPath);
  // The map of the settings file (platform/UserFolders.h) of the running
  // executable.
  static const PortMap& Default();

  void SetOverride(int comNumber, std::string device);
  std::optional<std::string> DeviceFor(int comNumber) const;

 private:
  std::map<int, std::string> overrides_;
};

}  // namespace q418::platform
