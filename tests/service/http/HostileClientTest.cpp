// Clients that break the rules: malformed and smuggling requests, foreign
// Hosts, oversized headers, and clients too slow to finish a header. Each
// gets a problem answer and a closed connection, or is dropped, while
// other clients are served.
#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"

namespace q418::service::http::test {
namespace {

// Each request goes out raw on a connection of its own. The closing is checked as well as the
// status, because after a request with unclear framing the server cannot tell where the next one
// would begin.
TEST_F(HttpServerTest, MalformedRequestsRefusedAndClosed) {
  StartServer();
  const std::string host = "Host: " + Address() + "\r\n";
  std::string manyHeaders;
  // These 150 fields come to about 1.5 KB, far below 8 KiB, so only the limit on their number can
  // refuse them.
  for (int i = 0; i < 150; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // With both framings present, Content-Length claims four body bytes while the chunked body is
  // empty, so two servers in a row could disagree on where the request ends; neither order may
  // pass. The 421 rows are well formed apart from the foreign Host. One of them carries the right
  // port and one is a complete WebSocket upgrade, so the name alone must cause the refusal.
  const Case cases[] = {
      {"header past 8 KiB",
       "GET /api/v1/hello HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      {"more than 100 header fields",
       "GET /api/v1/hello HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
      {"request line past 8 KiB",
       "GET /" + std::string(10000, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 431},
      {"Content-Length and Transfer-Encoding",
       "POST /api/v1/echo HTTP/1.1\r\n" + host +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding and Content-Length",
       "POST /api/v1/echo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
       400},
      {"two different Content-Lengths",
       "POST /api/v1/echo HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"a bad chunk size",
       "POST /api/v1/echo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding without chunked",
       "POST /api/v1/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
      {"HTTP/0.9", "GET /api/v1/hello\r\n\r\n", 400},
      {"HTTP/2.0 in an HTTP/1 request line", "GET /api/v1/hello HTTP/2.0\r\n" + host + "\r\n", 400},
      {"a bad method", "G(T /api/v1/hello HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a target that is no path", "GET api/v1/hello HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an absolute target", "GET http://evil.example/api/v1/hello HTTP/1.1\r\n" + host + "\r\n",
       400},
      {"no Host", "GET /api/v1/hello HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /api/v1/hello HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"a foreign Host (DNS rebinding)", "GET /api/v1/hello HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       421},
      {"a foreign Host with this port",
       "GET /api/v1/hello HTTP/1.1\r\nHost: evil.example:" +
           Address().substr(Address().rfind(':') + 1) + "\r\n\r\n",
       421},
      {"a foreign Host on the WebSocket",
       "GET /api/v1/events HTTP/1.1\r\nHost: evil.example\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(Address());
    // The result is ignored on purpose: the server may answer and close before it has taken a long
    // request whole. What counts is the answer read next.
    client.SendRaw(c.request);
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ((*answer)[bhttp::field::content_type], "application/problem+json");
    EXPECT_NE(answer->body().find("\"status\":" + std::to_string(c.status)), std::string::npos)
        << answer->body();
    // The answer must announce the close, and the connection must then really end.
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
  // No refused request may reach a route, and the refused upgrade may not leave a WebSocket client
  // behind.
  EXPECT_EQ(routes_.requests.load(), 0);
  EXPECT_EQ(server_->WebSocketClients(), 0u);
}

TEST_F(HttpServerTest, SlowHeaderDroppedWhileOthersAreServed) {
  ServerOptions options;
  // The limit has to cover the header as a whole. Every byte here comes 50 ms after the last, so a
  // timer restarted by each byte would never reach 300 ms.
  options.limits.headerTimeout = std::chrono::milliseconds(300);
  StartServer(options);
  TestClient slow(Address());
  const std::string request =
      Get(Address(), "/api/v1/hello", "X-Slow: " + std::string(200, 's') + "\r\n");
  std::size_t sent = 0;
  bool dropped = false;
  // One byte every 50 ms: the whole header would take 14 s.
  for (; sent < request.size() && !dropped; ++sent) {
    dropped = !slow.SendRaw(request.substr(sent, 1));
    // On the third byte about 100 ms have passed, so the slow client still holds its connection
    // while the other is served.
    if (sent == 2) {
      TestClient other(Address());
      const auto answer = other.Exchange(Get(Address(), "/api/v1/hello"));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A send can still succeed just after the server has closed, so a loop that saw no failed send
  // falls back on reading for the end.
  EXPECT_TRUE(dropped || slow.ClosedByServer());
  // The drop must come before the header was complete; otherwise the request would simply have
  // been answered.
  EXPECT_LT(sent, request.size());
  // The one counted request is the other client's.
  EXPECT_EQ(routes_.requests.load(), 1);
}

TEST_F(HttpServerTest, IdleKeptAliveConnectionClosed) {
  ServerOptions options;
  options.limits.idleTimeout = std::chrono::milliseconds(300);
  StartServer(options);
  TestClient client(Address());
  // The answer comes first, so what runs out afterwards is the idle time between requests and not
  // the time for a header. The 300 ms lie far inside the client's own deadline, which would make
  // ClosedByServer return false.
  ASSERT_TRUE(client.Exchange(Get(Address(), "/api/v1/hello")));
  EXPECT_TRUE(client.ClosedByServer());
}

}  // namespace
}  // namespace q418::service::http::test
