// Network serial ports are named by URL wherever a device path may stand:
//   rfc2217://HOST:PORT   Telnet with the COM-PORT-OPTION (line settings are ours)
//   tcp://HOST:PORT       raw bytes (line settings are the server's); socket:// is the same
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q418::platform {

enum class NetworkFraming { Rfc2217, Raw };

struct NetworkPortName {
  NetworkFraming framing = NetworkFraming::Raw;
  std::string host;  // without brackets
  std::string port;  // decimal, 1..65535
  // "HOST:PORT" as the operator wrote it, for messages.
  std::string Address() const;
};

// True when the name has a scheme ("xxx://"), so that it is meant as a URL
// and never as a device path.
bool LooksLikeUrl(std::string_view name);

// nullopt for anything that is not a well-formed network port URL.
std::optional<NetworkPortName> ParseNetworkPortName(std::string_view name);

}  // namespace q418::platform
