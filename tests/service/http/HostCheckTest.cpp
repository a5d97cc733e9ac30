// Which Host headers pass: the connection's own address, the listen
// addresses, the configured names and localhost on loopback, each with or
// without the connection's port; nothing else (DNS rebinding names a
// foreign host).
#include <gtest/gtest.h>

#include "service/http/HostCheck.h"

namespace q418::service::http {
namespace {

struct HostCase {
  const char* local;  // the connection's own end
  const char* host;
  bool allowed;
  // Whether the connection came over loopback. Tests use loopback
  // addresses only: a connection from the shop's network is a row whose
  // own end stands for the box's network address and is marked false.
  bool loopback = true;
};

TEST(HostCheck, AcceptsOnlyNamesOfThisServer) {
  const std::vector<std::string> listen = {"127.0.0.1:8418", "[::1]:8418", "0.0.0.0:8418"};
  const std::vector<std::string> names = {"shopbox", "shopbox.lan:8418"};
  const HostCase cases[] = {
      {"127.0.0.1:8418", "127.0.0.1:8418", true},
      {"127.0.0.1:8418", "127.0.0.1", true},
      {"127.0.0.1:8418", "127.0.0.1:9999", false},  // not this connection's port
      {"127.0.0.1:8418", "localhost", true},
      {"127.0.0.1:8418", "LocalHost:8418", true},
      {"127.0.0.1:8418", "localhost:1", false},
      {"127.0.0.1:8418", "shopbox", true},
      {"127.0.0.1:8418", "SHOPBOX:8418", true},
      {"127.0.0.1:8418", "shopbox.lan:8418", true},
      {"127.0.0.1:8418", "evil.example", false},
      {"127.0.0.1:8418", "evil.example:8418", false},
      {"127.0.0.1:8418", "localhost.evil.example", false},
      {"127.0.0.1:8418", "[::1]:8418", true},     // a listen address of this server
      {"127.0.0.1:8418", "0.0.0.0:8418", false},  // a wildcard names no host
      {"127.0.0.1:8418", "", false},
      {"127.0.0.1:8418", "127.0.0.1:", false},
      {"127.0.0.1:8418", "127.0.0.1:84a18", false},
      {"127.0.0.1:8418", "[::1", false},
      {"[::1]:8418", "[::1]:8418", true},
      {"[::1]:8418", "[::1]", true},
      {"[::1]:8418", "localhost:8418", true},
      {"[::1]:8418", "::1", false},                // IPv6 without brackets is no Host
      // From the shop's network, reached on the wildcard listener.
      {"127.0.0.2:8418", "127.0.0.2:8418", true, false},
      {"127.0.0.2:8418", "localhost", false, false},  // not a loopback connection
      {"127.0.0.2:8418", "shopbox:8418", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " <- Host: " + c.host);
    const auto colon = std::string(c.local).rfind(':');
    std::string address = std::string(c.local).substr(0, colon);
    if (address.front() == '[') address = address.substr(1, address.size() - 2);
    const tcp::endpoint local(
        asio::ip::make_address(address),
        static_cast<unsigned short>(std::stoi(std::string(c.local).substr(colon + 1))));
    EXPECT_EQ(HostAllowed(c.host, HostContext{local, &listen, &names, c.loopback}), c.allowed);
  }
}

TEST(HostCheck, LoopbackConnections) {
  for (const char* a : {"127.0.0.1", "127.3.2.1", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopback(asio::ip::make_address(a))) << a;
  // The "any address" forms are no loopback (and name no peer).
  for (const char* a : {"0.0.0.0", "::"}) EXPECT_FALSE(IsLoopback(asio::ip::make_address(a))) << a;
}

}  // namespace
}  // namespace q418::service::http
