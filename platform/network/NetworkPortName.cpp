#include "platform/network/NetworkPortName.h"

#include <algorithm>
#include <cctype>

namespace q418::platform {
namespace {

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(p));
  return n >= 1 && n <= 65535;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string NetworkPortName::Address() const {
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
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // "tcp://h:1/" is still that address
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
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
