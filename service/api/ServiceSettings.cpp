#include "service/api/ServiceSettings.h"

#include "platform/files/IniFile.h"

namespace q418::service {

namespace {

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// "HOST:PORT" with a numeric port and a host (IPv6 in brackets).
bool IsListenAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  if (std::stoi(port) > 65535) return false;
  const std::string host = text.substr(0, colon);
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  return host.find(':') == std::string::npos;
}

}  // namespace

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string item = Trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

ServiceSettings ReadServiceSettings(const std::string& iniPath, const std::string& stateFolder) {
  ServiceSettings s;
  s.archive = stateFolder + "/archive";
  if (iniPath.empty()) return s;
  const platform::IniFile ini(iniPath);
  for (const auto& [key, value] : ini.ReadSection("Service")) {
    const auto fail = [&](const std::string& why) {
      return ESettings(iniPath + ": [Service] " + key + "=" + value + ": " + why);
    };
    const std::string k = [&] {
      std::string lower;
      for (const char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return lower;
    }();
    if (k == "listen") {
      s.listen = SplitList(value);
      if (s.listen.empty()) throw fail("no address");
      for (const auto& a : s.listen)
        if (!IsListenAddress(a)) throw fail(a + " is not HOST:PORT (an IPv6 address in brackets)");
    } else if (k == "hostnames") {
      s.hostNames = SplitList(value);
    } else if (k == "archive") {
      if (value.empty() || value.front() != '/') throw fail("not an absolute folder path");
      s.archive = value;
    } else if (k == "backup") {
      s.backupSchedule = value;
    } else if (k == "compare") {
      s.compareSchedule = value;
    } else if (k == "remote") {
      s.remote = value;
    } else {
      throw fail("unknown key (the service has Listen=, HostNames=, Archive=, Backup=, Compare= and Remote=)");
    }
  }
  return s;
}

}  // namespace q418::service
