// Listen addresses as the options write them ("127.0.0.1:8418",
// "[::1]:8418", "0.0.0.0:0") and endpoints written back the same way.
#pragma once

#include <string>

#include "service/http/AsioBeast.h"

namespace q418::service::http {

// Throws std::runtime_error naming the text when it is no IP literal with
// a port.
tcp::endpoint ParseListenAddress(const std::string& text);

// "HOST:PORT", IPv6 in brackets.
std::string FormatEndpoint(const tcp::endpoint& endpoint);

// The address alone, IPv6 in brackets (as it appears in a Host header).
std::string FormatHost(const asio::ip::address& address);

}  // namespace q418::service::http
