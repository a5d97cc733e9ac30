/*
 * Reads the service's own settings and judges whether they allow plain HTTP. ReadServiceSettings
 * starts from the defaults, overrides them key by key and then settles what depends on more than
 * one key; a value it refuses throws ESettings. PlainHttpRefusal is a separate check on the
 * result: it returns its reason as text instead of throwing, so the caller has to act on it.
 */
#include "service/api/ServiceSettings.h"

#include <optional>

#include "archive/MachineList.h"
#include "platform/files/IniFile.h"
#include "service/http/HostCheck.h"
#include "service/http/ListenAddress.h"

namespace q418::service {

namespace {

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// "24 h", "30 min", "90 s", "90" (seconds).
std::optional<std::chrono::seconds> Duration(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Six digits always fit in a long, so stol cannot overflow. "24 h" gives n = 24 and, once
  // trimmed, the unit "h": 86400 seconds.
  if (digits == 0 || digits > 6) return std::nullopt;
  const long n = std::stol(text.substr(0, digits));
  const std::string unit = Trimmed(text.substr(digits));
  if (unit.empty() || unit == "s") return std::chrono::seconds(n);
  if (unit == "min") return std::chrono::seconds(n * 60);
  if (unit == "h") return std::chrono::seconds(n * 3600);
  return std::nullopt;
}

std::optional<bool> Flag(const std::string& text) {
  // Lower case only: "True" gives nullopt, which the caller reports instead of taking it as false.
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  return std::nullopt;
}

// The server's own reading of a listen address: what it would bind.
bool IsLoopbackAddress(const std::string& listen) {
  return http::IsLoopback(http::ParseListenAddress(listen).address());
}

}  // namespace

std::vector<std::string> NonLoopbackAddresses(const std::vector<std::string>& listen) {
  std::vector<std::string> out;
  for (const auto& a : listen)
    if (!IsLoopbackAddress(a)) out.push_back(a);
  return out;
}

std::optional<std::string> PlainHttpRefusal(const ServiceSettings& s) {
  const auto exposed = NonLoopbackAddresses(s.listen);
  // Each of the three is enough on its own: HTTPS, loopback addresses only, or explicit consent.
  // Testing the certificate alone will do because ReadServiceSettings refuses one without a key.
  if (!s.certificate.empty() || exposed.empty() || s.allowPlainHttp) return std::nullopt;
  return "[Service] Listen=" + exposed.front() +
         " is not a loopback address: serve HTTPS there (Certificate= and Key=), or set "
         "AllowPlainHttp=true to accept passwords crossing the network unencrypted";
}

ServiceSettings ReadServiceSettings(const std::string& iniPath, const std::string& stateFolder) {
  ServiceSettings s;
  s.state = stateFolder;
  // Without a settings file the defaults stand, with the archive under the given state folder.
  if (iniPath.empty()) {
    s.archive = s.state + "/archive";
    return s;
  }
  const platform::IniFile ini(iniPath);
  for (const auto& [key, value] : ini.ReadSection("Service")) {
    const auto fail = [&](const std::string& why) {
      return ESettings(iniPath + ": [Service] " + key + "=" + value + ": " + why);
    };
    const std::string k = [&] {
      std::string lower;
      // Keys match in any letter case; folding ASCII by hand keeps the locale out of it.
      for (const char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      return lower;
    }();
    if (k == "listen") {
      s.listen = archive::SplitList(value);
      if (s.listen.empty()) throw fail("no address");
      for (const auto& a : s.listen) {
        try {
          // Parsed only to reject a bad address while its key can still be named; the result is
          // dropped and the text kept.
          http::ParseListenAddress(a);
        } catch (const std::exception& e) {
          throw fail(std::string(e.what()) + " (an IP address and a port; IPv6 in brackets)");
        }
      }
    } else if (k == "hostnames") {
      s.hostNames = archive::SplitList(value);
    } else if (k == "archive") {
      if (value.empty() || value.front() != '/') throw fail("not an absolute folder path");
      s.archive = value;
    } else if (k == "backup") {
      // Kept as written and not parsed here, so an unreadable schedule does not throw from this
      // function.
      s.backupSchedule = value;
    } else if (k == "compare") {
      s.compareSchedule = value;
    } else if (k == "remote") {
      s.remote = value;
    } else if (k == "certificate" || k == "key") {
      if (value.empty() || value.front() != '/') throw fail("not an absolute file path");
      (k == "key" ? s.key : s.certificate) = value;
    } else if (k == "allowplainhttp") {
      const auto flag = Flag(value);
      if (!flag) throw fail("true or false");
      s.allowPlainHttp = *flag;
    } else if (k == "trustedproxies") {
      s.trustedProxies = archive::SplitList(value);
    } else if (k == "sessionidle") {
      const auto idle = Duration(value);
      // "0 s" parses as a duration but is refused: the shortest idle time is one second.
      if (!idle || idle->count() < 1) throw fail("a time: N s, N min or N h");
      s.sessionIdle = *idle;
    } else if (k == "state") {
      if (value.empty() || value.front() != '/') throw fail("not an absolute folder path");
      s.state = value;
    } else {
      // An error, so that a misspelt key does not silently leave its setting at the default.
      throw fail(
          "unknown key (the service has Listen=, HostNames=, Archive=, Backup=, Compare=, Remote=, Certificate=, "
          "Key=, AllowPlainHttp=, TrustedProxies=, SessionIdle= and State=)");
    }
  }
  // Done after the loop because State= may follow any other key, and the default archive has to
  // use the final state folder.
  if (s.archive.empty()) s.archive = s.state + "/archive";
  // Unequal means that exactly one of the two is set.
  if (s.certificate.empty() != s.key.empty())
    throw ESettings(iniPath + ": [Service] Certificate= and Key= go together (HTTPS needs both)");
  return s;
}

}  // namespace q418::service
