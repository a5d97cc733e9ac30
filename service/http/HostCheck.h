// Which Host header values a connection accepts: the defence against DNS
// rebinding, where a page from a foreign name reaches this server through
// the victim's browser. Such a request carries the foreign name as its
// Host, so only names this server knows for itself pass: the address the
// client connected to, the listen addresses, the configured host names,
// and "localhost" on a loopback connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/http/AsioBeast.h"

namespace q418::service::http {

struct HostContext {
  tcp::endpoint local;                     // the connection's own end
  const std::vector<std::string>* listen;  // as configured, "HOST:PORT"
  const std::vector<std::string>* hostNames;
  bool loopback = false;                   // the connection came over loopback: IsLoopback(local)
};

// A loopback address, IPv4 on a dual-stack socket (::ffff:127.x.y.z) included.
bool IsLoopback(const asio::ip::address& address);

// host: the header's value; with or without a port, which must then be the
// connection's port.
bool HostAllowed(std::string_view host, const HostContext& context);

}  // namespace q418::service::http
