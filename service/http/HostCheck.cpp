/*
 * Decides whether a request's Host value names this server. The value is split into name and port,
 * a given port must be the connection's own, and the name must then match one that the
 * connection's context supplies, without regard to case. The first match accepts, and a value that
 * fits none is refused.
 */
#include "service/http/HostCheck.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "service/http/ListenAddress.h"

namespace q418::service::http {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits "name[:port]" / "[v6][:port]"; false when the port part is no
// number.
bool SplitHostPort(std::string_view host, std::string_view& name, std::string_view& port) {
  port = {};
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) return false;
  }
  // Unbracketed IPv6 fails too: "::1" is cut at its first colon and leaves no name, "fe80::1"
  // leaves the port ":1".
  if (name.empty()) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A configured listen address's host part, brackets kept for IPv6.
std::string_view ListenHost(std::string_view listen) {
  // The last colon, since an IPv6 host has its own: "[::1]:8080" gives "[::1]".
  const auto colon = listen.rfind(':');
  return colon == std::string_view::npos ? listen : listen.substr(0, colon);
}

}  // namespace

bool HostAllowed(std::string_view host, const HostContext& context) {
  std::string_view name;
  std::string_view port;
  if (!SplitHostPort(host, name, port)) return false;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsed into an unsigned, wider than a port, so 65616 stays 65616 and does not wrap to match
    // port 80.
    if (ec != std::errc() || end != port.data() + port.size() || value != context.local.port()) {
      return false;
    }
  }
  const auto address = context.local.address();
  if (EqualNoCase(name, FormatHost(address))) return true;
  // An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
  if (address.is_v6() && address.to_v6().is_v4_mapped() &&
      EqualNoCase(name, address.to_v6().to_v4().to_string())) {
    return true;
  }
  if (context.listen) {
    for (const auto& listen : *context.listen) {
      // A wildcard listen address names no host a client could mean.
      const auto listenHost = ListenHost(listen);
      if (listenHost == "0.0.0.0" || listenHost == "[::]") continue;
      if (EqualNoCase(name, listenHost)) return true;
    }
  }
  if (context.hostNames) {
    for (const auto& allowed : *context.hostNames) {
      // The whole value is compared too, for entries with a port: "app:8443" accepts Host
      // "app:8443", whose port was checked above, but not a bare "app".
      if (EqualNoCase(name, allowed) || EqualNoCase(host, allowed)) return true;
    }
  }
  return context.loopback && EqualNoCase(name, "localhost");
}

bool IsLoopback(const asio::ip::address& address) {
  // For IPv6, is_loopback knows only ::1, so a mapped 127.x.y.z has to be unwrapped first.
  return address.is_loopback() ||
         (address.is_v6() && address.to_v6().is_v4_mapped() && address.to_v6().to_v4().is_loopback());
}

}  // namespace q418::service::http
