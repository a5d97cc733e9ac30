// Listening on IPv4 and IPv6 loopback with real ports for port 0, refusing
// addresses that cannot be bound by name, and stopping: twice, and with a
// route still holding an answer.
#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"

namespace q418::service::http::test {
namespace {

TEST_F(HttpServerTest, ListensOnEveryAddress) {
  ServerOptions options;
  options.listen = {"127.0.0.1:0", "[::1]:0"};
  StartServer(options);
  const auto addresses = server_->Addresses();
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_TRUE(addresses[0].starts_with("127.0.0.1:"));
  EXPECT_TRUE(addresses[1].starts_with("[::1]:"));
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(address.ends_with(":0"));
    TestClient client(address);
    const auto answer = client.Exchange(Get(address, "/api/v1/hello"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    const auto port = address.substr(address.rfind(':'));
    ASSERT_TRUE(client.SendRaw(Get("localhost" + port, "/api/v1/hello")));
    const auto local = client.Read();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->result_int(), 200);
  }
}

TEST_F(HttpServerTest, UnusableListenAddressNamed) {
  StartServer();
  const auto taken = Address();
  for (const std::string& bad : {taken, std::string("127.0.0.1"), std::string("::1:80"),
                                 std::string("127.0.0.256:80"), std::string("127.0.0.1:70000")}) {
    SCOPED_TRACE(bad);
    ServerOptions options;
    options.listen = {"127.0.0.1:0", bad};
    try {
      Server second(options, routes_);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

TEST_F(HttpServerTest, StopsTwiceAndIgnoresLateAnswers) {
  StartServer();
  TestClient waiting(Address());
  ASSERT_TRUE(waiting.SendRaw(Get(Address(), "/api/v1/kept")));
  ASSERT_TRUE(WaitFor([&] { return routes_.requests.load() == 1; }));
  const auto respond = routes_.KeptRespond();
  ASSERT_TRUE(respond);
  server_->Stop();
  EXPECT_TRUE(waiting.ClosedByServer());
  server_->Stop();
  respond(Response{});  // the route answers after the server stopped: nothing happens
  server_.reset();
  respond(Response{});
}

}  // namespace
}  // namespace q418::service::http::test
