// Whose request it is, as far as the network can tell: the peer's address,
// unless the peer is one of the proxies the settings trust, whose
// X-Forwarded-For then names the client. Only a trusted proxy is believed,
// and only its own entry (the rightmost one not itself a trusted proxy):
// entries further left came from the client and may be forged.
#pragma once

#include <string>
#include <vector>

#include "service/http/HttpTypes.h"

namespace q418::service::api {

// "127.0.0.1:5123" -> "127.0.0.1", "[::1]:5123" -> "::1".
std::string PeerHost(const std::string& peer);

struct ClientOrigin {
  std::string address;  // the client's IP address
  bool secure = false;  // reached over HTTPS (TLS here, or X-Forwarded-Proto of a trusted proxy)
};

ClientOrigin OriginOf(const http::Request& request, const std::vector<std::string>& trustedProxies);

}  // namespace q418::service::api
