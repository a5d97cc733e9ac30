// Network serial ports are named by URL wherever a device path may stand:
//   rfc2217://HOST:PORT   Telnet with the COM-PORT-OPTION (line settings are ours)
//   tcp://HOST:PORT       raw bytes (line settings are the server's); socket:// is the same
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
// "?timeout=SECONDS" after the port (0.1 to 300, at most three decimals)
// sets how long the open may take in all, for a far or slow server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace q418::platform {

enum class NetworkFraming { Rfc2217, Raw };

struct NetworkPortName {
  NetworkFraming framing = NetworkFraming::Raw;
  std::string host;  // without brackets
  std::string port;  // decimal, 1..65535
  // The URL's own bound for the whole open; none: the caller's.
  std::optional<std::chrono::milliseconds> openBound;
  // "HOST:PORT" as the operator wrote it, for messages.
  std::string Address() const;
};

// True when the name has a scheme ("xxx://"), so that it is meant as a URL
// and never as a device path.
bool LooksLikeUrl(std::string_view name);

// nullopt for anything that is not a well-formed network port URL.
std::optional<NetworkPortName> ParseNetworkPortName(std::string_view name);

}  // namespace q418::platform
