// The event stream: broadcasts reach every client, a client that does not
// read is dropped once its queue passes the bound while the others keep
// receiving, and keyed updates are coalesced with the newest delivered.
#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"

namespace q418::service::http::test {
namespace {

constexpr const char* kEvents = "/api/v1/events";

TEST_F(HttpServerTest, BroadcastReachesEveryClient) {
  StartServer();
  WsListener a(Address(), kEvents);
  WsListener b(Address(), kEvents);
  ASSERT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 2; }));
  std::thread other([&] { server_->Broadcast("{\"event\":\"one\"}"); });
  other.join();
  server_->Broadcast("{\"event\":\"two\"}");
  ASSERT_TRUE(WaitFor([&] { return a.Count() == 2 && b.Count() == 2; }));
  EXPECT_EQ(a.Last(), "{\"event\":\"two\"}");
  EXPECT_EQ(b.Last(), "{\"event\":\"two\"}");
}

TEST_F(HttpServerTest, ClientThatDoesNotReadIsDropped) {
  ServerOptions options;
  options.limits.webSocketQueueBytes = 256 * 1024;
  StartServer(options);
  WsListener reader(Address(), kEvents);
  WsListener stalled(Address(), kEvents, false, 4096);
  ASSERT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 2; }));
  const std::string big(64 * 1024, 'e');
  // One message at a time, paced by the reading client, until the stalled
  // one has filled its kernel buffers and its queue (a bounded number).
  std::size_t sent = 0;
  while (server_->WebSocketClients() == 2 && sent < 2000) {
    server_->Broadcast(big);
    ++sent;
    ASSERT_TRUE(WaitFor([&] { return reader.Count() == sent; })) << sent;
  }
  EXPECT_EQ(server_->WebSocketClients(), 1u);
  EXPECT_LT(sent, 2000u);
  server_->Broadcast("{\"after\":true}");
  ASSERT_TRUE(WaitFor([&] { return reader.Count() == sent + 1; }));
  EXPECT_EQ(reader.Last(), "{\"after\":true}");
}

TEST_F(HttpServerTest, BroadcastLatestCoalescesAndDeliversNewest) {
  StartServer();
  WsListener client(Address(), kEvents);
  ASSERT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 1; }));
  for (int i = 0; i < 100; ++i) {
    server_->BroadcastLatest("job-7", "{\"job\":7,\"done\":" + std::to_string(i) + "}");
  }
  ASSERT_TRUE(WaitFor([&] { return client.Last() == "{\"job\":7,\"done\":99}"; }));
  // 100 updates sent in far less than the seconds that would allow them all.
  EXPECT_LT(client.Count(), 20u);
  // A key of its own is not held up by job-7's turn.
  server_->BroadcastLatest("job-8", "{\"job\":8}");
  ASSERT_TRUE(WaitFor([&] { return client.Last() == "{\"job\":8}"; }));
}

TEST_F(HttpServerTest, WebSocketOnlyAtItsPath) {
  StartServer();
  // Elsewhere an upgrade is an ordinary request for the routes: 404.
  TestClient client(Address());
  const auto answer = client.Exchange(
      "GET /api/v1/other HTTP/1.1\r\nHost: " + Address() +
      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 404);
  EXPECT_EQ(server_->WebSocketClients(), 0u);
  {
    WsListener listener(Address(), kEvents);
    EXPECT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 0; }));
}

TEST_F(HttpServerTest, RoutesRefuseAnUpgradeLikeAnyRequest) {
  routes_.webSocketToken = "t0ken";
  StartServer();
  const auto upgrade = [&](const std::string& extra) {
    return "GET /api/v1/events?since=5 HTTP/1.1\r\nHost: " + Address() +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "\r\n";
  };
  TestClient refused(Address());
  const auto answer =
      refused.Exchange(upgrade("Cookie: session=stale\r\nOrigin: http://" + Address() + "\r\n"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 401);
  EXPECT_EQ(answer->body(), "{\"status\":401}");
  EXPECT_EQ((*answer)["X-Frame-Options"], "DENY");
  EXPECT_TRUE(answer->keep_alive());
  // What the route saw to decide on.
  const auto seen = routes_.LastUpgrade();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->path, kEvents);
  EXPECT_EQ(seen->query, "since=5");
  EXPECT_EQ(seen->Header("cookie"), "session=stale");
  EXPECT_EQ(seen->Header("origin"), "http://" + Address());
  EXPECT_FALSE(seen->peer.empty());
  EXPECT_FALSE(seen->secure);
  // The refused connection stays an HTTP connection.
  const auto next = refused.Exchange(Get(Address(), "/api/v1/hello"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result_int(), 200);
  EXPECT_EQ(server_->WebSocketClients(), 0u);

  TestClient admitted(Address());
  const auto switched = admitted.Exchange(upgrade("Authorization: Bearer t0ken\r\n"));
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->result_int(), 101);
  EXPECT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 1; }));
}

}  // namespace
}  // namespace q418::service::http::test
