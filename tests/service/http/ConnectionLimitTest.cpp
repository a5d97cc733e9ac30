// Connections past the total or per-address cap are closed at once, and a
// closed connection's place is free again.
#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"

namespace q418::service::http::test {
namespace {

TEST_F(HttpServerTest, ConnectionsPastCapClosedAtOnce) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t perAddress;
  };
  const Case cases[] = {{"total", 2, 64}, {"per address", 64, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.limits.connections = c.total;
    options.limits.connectionsPerAddress = c.perAddress;
    StartServer(options);
    auto first = std::make_unique<TestClient>(Address());
    TestClient second(Address());
    // Served: both hold their places.
    ASSERT_TRUE(first->Exchange(Get(Address(), "/api/v1/hello")));
    ASSERT_TRUE(second.Exchange(Get(Address(), "/api/v1/hello")));
    TestClient third(Address());
    EXPECT_TRUE(third.ClosedByServer());
    // The first leaves; its place goes to a newcomer (once the server has
    // seen it go).
    first.reset();
    bool served = false;
    ASSERT_TRUE(WaitFor([&] {
      TestClient next(Address());
      served = next.Exchange(Get(Address(), "/api/v1/hello")).has_value();
      return served;
    }));
    server_.reset();
  }
}

}  // namespace
}  // namespace q418::service::http::test
