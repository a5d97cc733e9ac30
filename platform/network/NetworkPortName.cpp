/*
 * Splits a URL-style port name into framing, host, port and an optional open bound, and joins host
 * and port again for display. ParseNetworkPortName peels the text from the outside in, scheme,
 * query, trailing slash, then host and port, and gives nullopt at the first part that does not
 * fit. It works on views into the caller's text and copies host and port only at the end.
 */
#include "platform/network/NetworkPortName.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace q418::platform {
namespace {

// True for an empty text, so callers check for that themselves.
bool AllDigits(std::string_view d) {
  return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidPort(std::string_view p) {
  // Five digits at most keep stoi from overflowing; 99999 gets past here and fails the range
  // check.
  if (p.empty() || p.size() > 5 || !AllDigits(p)) return false;
  const int n = std::stoi(std::string(p));
  return n >= 1 && n <= 65535;
}

// "SECONDS" with at most three decimals, 0.1 to 300 s.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 3 || !AllDigits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (part.empty() || part.size() > 3 || !AllDigits(part))) return std::nullopt;
  std::string millis(part);
  // Pads on the right, as decimals need: "2.5" has the part "5", which becomes "500" and gives
  // 2500 ms. Without a dot the part becomes "000".
  millis.resize(3, '0');
  const long ms = std::stol(std::string(whole)) * 1000 + std::stol(millis);
  if (ms < 100 || ms > 300'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string Lower(std::string_view s) {
  // tolower is undefined for negative char values, hence the cast.
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string NetworkPortName::Address() const {
  // A colon in the host means IPv6: "::1" with port 4000 is shown as "[::1]:4000".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

bool LooksLikeUrl(std::string_view name) {
  const auto colon = name.find("://");
  return colon != std::string_view::npos && colon > 0 &&
         std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 ||
                                         (c >= '0' && c <= '9'); });
}

std::optional<NetworkPortName> ParseNetworkPortName(std::string_view name) {
  if (!LooksLikeUrl(name)) return std::nullopt;
  const auto sep = name.find("://");
  const std::string scheme = Lower(name.substr(0, sep));
  NetworkPortName out;
  if (scheme == "rfc2217") {
    out.framing = NetworkFraming::Rfc2217;
  } else if (scheme == "tcp" || scheme == "socket") {
    out.framing = NetworkFraming::Raw;
  } else {
    return std::nullopt;
  }
  std::string_view rest = name.substr(sep + 3);
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    constexpr std::string_view kTimeout = "timeout=";
    const std::string_view option = rest.substr(query + 1);
    // timeout is the only option and must stand alone: "timeout=5&x=1" fails in ParseSeconds.
    if (option.substr(0, kTimeout.size()) != kTimeout) return std::nullopt;
    out.openBound = ParseSeconds(option.substr(kTimeout.size()));
    if (!out.openBound) return std::nullopt;
    rest = rest.substr(0, query);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // "tcp://h:1/" is still that address
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    // Kept without brackets; Address puts them back.
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  if (host.empty() || !ValidPort(port)) return std::nullopt;
  if (host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

}  // namespace q418::platform
