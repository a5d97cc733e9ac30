/*
 * Turns a COM number into a device path in two steps: an entry read from the INI file wins,
 * otherwise the path is computed from blocks of 32 numbers. FromIniFile passes over keys that do
 * not parse and entries with an empty value, so those numbers keep their computed path. Default
 * shares one map across the process.
 */
#include "platform/serial/PortMap.h"

#include <QCoreApplication>
#include <cctype>

#include "platform/files/IniFile.h"
#include "platform/serial/SerialDevice.h"
#include "platform/files/UserFolders.h"

namespace q418::platform {
namespace {

constexpr int kTableBlock = 32;

// "COM7" -> 7; anything else -> 0.
int ComNumberOfKey(const std::string& key) {
  if (key.size() < 4) return 0;
  for (int i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(key[static_cast<std::size_t>(i)])) != "COM"[i])
      return 0;
  }
  int n = 0;
  for (std::size_t i = 3; i < key.size(); ++i) {
    // Tested before the multiplication, so n stays at most 1000009 and cannot overflow.
    if (!std::isdigit(static_cast<unsigned char>(key[i])) || n > 100000) return 0;
    n = n * 10 + (key[i] - '0');
  }
  return n;
}

std::string ExeFolder() {
  if (QCoreApplication::instance() != nullptr)
    return QCoreApplication::applicationDirPath().toStdString();
  return ExecutableDir();
}

}  // namespace

PortMap PortMap::FromIniFile(const std::string& iniPath) {
  PortMap map;
  IniFile ini(iniPath);
  for (const auto& [key, value] : ini.ReadSection("Ports")) {
    int n = ComNumberOfKey(key);
    if (n > 0 && !value.empty()) map.SetOverride(n, value);
  }
  return map;
}

const PortMap& PortMap::Default() {
  // The file is read on the first call only; later edits need a restart.
  static const PortMap map = FromIniFile(LocateSettingsFiles(ExeFolder()).ini);
  return map;
}

void PortMap::SetOverride(int comNumber, std::string device) {
  overrides_[comNumber] = std::move(device);
}

std::optional<std::string> PortMap::DeviceFor(int comNumber) const {
  // Overrides come before the range check, so COM200 works when it is listed.
  if (auto it = overrides_.find(comNumber); it != overrides_.end()) return it->second;
  if (comNumber < 1) return std::nullopt;
  static constexpr const char* kFamilies[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};
  int block = (comNumber - 1) / kTableBlock;
  if (block >= 3) return std::nullopt;
  // COM34 gives block 33 / 32 = 1 and remainder 1, so /dev/ttyUSB1.
  return std::string(kFamilies[block]) + std::to_string((comNumber - 1) % kTableBlock);
}

}  // namespace q418::platform
