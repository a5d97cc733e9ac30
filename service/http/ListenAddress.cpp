/*
 * Converts between listen address text and endpoints. Parsing splits off the port, unwraps a
 * bracketed IPv6 host and accepts literal addresses alone, so no name is ever resolved. Formatting
 * puts the brackets back, so its output can be parsed again.
 */
#include "service/http/ListenAddress.h"

#include <charconv>
#include <stdexcept>

namespace q418::service::http {

tcp::endpoint ParseListenAddress(const std::string& text) {
  const auto bad = [&text](const std::string& why) {
    return std::runtime_error("listen address '" + text + "': " + why);
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8418"
  // gives "[::1]" and "8418".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw bad("no port (write HOST:PORT)");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw bad("an IPv6 address must be in brackets");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops before the end, and "70000" parses but exceeds
  // 65535. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    throw bad("bad port");
  }
  boost::system::error_code addressError;
  const auto address = asio::ip::make_address(host, addressError);
  if (addressError) throw bad("not an IP address");
  return {address, static_cast<unsigned short>(value)};
}

std::string FormatHost(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  return FormatHost(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

}  // namespace q418::service::http
