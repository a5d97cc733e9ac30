/*
 * Works out a request's client address and whether it came over HTTPS. It starts from the
 * connection's own peer and TLS flag. The forwarding headers are read only when that peer is in
 * the trusted list, and then override both.
 */
#include "service/api/ClientAddress.h"

#include <algorithm>

namespace q418::service::api {

namespace {

std::string TrimmedHop(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool Trusted(const std::vector<std::string>& proxies, const std::string& host) {
  return std::find(proxies.begin(), proxies.end(), host) != proxies.end();
}

}  // namespace

std::string PeerHost(const std::string& peer) {
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  // Without a colon rfind gives npos, which keeps the whole text.
  return peer.substr(0, peer.rfind(':'));
}

ClientOrigin OriginOf(const http::Request& request, const std::vector<std::string>& trustedProxies) {
  ClientOrigin origin{PeerHost(request.peer), request.secure};
  if (!Trusted(trustedProxies, origin.address)) return origin;
  // Every X-Forwarded-For header, in order, as one list.
  std::vector<std::string> hops;
  for (const auto& [name, value] : request.headers) {
    if (name != "x-forwarded-for") continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      hops.push_back(TrimmedHop(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Walks from the nearest hop outwards: with P trusted, "a, b, P" passes P and stops at b, so a
  // is never looked at. An empty hop ends the walk and keeps the address found so far.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (hop->empty()) break;
    origin.address = *hop;
    if (!Trusted(trustedProxies, *hop)) break;
  }
  for (const auto& [name, value] : request.headers) {
    if (name == "x-forwarded-proto") {
      origin.secure = TrimmedHop(value) == "https";
      break;
    }
  }
  return origin;
}

}  // namespace q418::service::api
