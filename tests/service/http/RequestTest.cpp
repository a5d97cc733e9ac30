// Ordinary requests: answers, keep-alive and pipelining in order, HEAD,
// answers from other threads, downloads, and the security headers on
// every kind of answer.
#include <fstream>

#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"

namespace q418::service::http::test {
namespace {

TEST_F(HttpServerTest, GetKeepAliveAndPipelinedAnswersInOrder) {
  StartServer();
  TestClient client(Address());
  const auto first = client.Exchange(Get(Address(), "/api/v1/hello"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ((*first)[bhttp::field::content_type], "application/json");
  EXPECT_EQ(first->body(), "{\"hello\":\"world\"}");
  EXPECT_EQ((*first)[bhttp::field::content_length], "17");
  EXPECT_TRUE(first->keep_alive());

  // Three requests in one write on the same connection, one of them a
  // HEAD: the answers come in order and the HEAD's carries no body (else
  // the next answer would not parse).
  ASSERT_TRUE(client.SendRaw(Get(Address(), "/index.html") +
                             "HEAD /api/v1/hello HTTP/1.1\r\nHost: " + Address() + "\r\n\r\n" +
                             Get(Address(), "/api/v1/nothing")));
  const auto page = client.Read();
  const auto head = client.Read(true);
  const auto missing = client.Read();
  ASSERT_TRUE(page && head && missing);
  EXPECT_EQ(page->body(), "<p>q418d</p>");
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ((*head)[bhttp::field::content_length], "17");
  EXPECT_EQ(missing->result_int(), 404);
  EXPECT_EQ(routes_.requests.load(), 3);  // the 404 was refused at the header

  // HTTP/1.0 without Host is served, and closed after.
  TestClient old(Address());
  const auto answer = old.Exchange("GET /api/v1/hello HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_TRUE(old.ClosedByServer());
}

TEST_F(HttpServerTest, RoutesAnswerFromOtherThreadsOnce) {
  StartServer();
  TestClient client(Address());
  const auto later = client.Exchange(Get(Address(), "/api/v1/later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body(), "{\"later\":true}");
  // The second call to the same Respond was ignored: the next request gets
  // its own answer.
  const auto next = client.Exchange(Get(Address(), "/api/v1/hello"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "{\"hello\":\"world\"}");

  // A route that drops its Respond: the client gets a 500, not a hang.
  const auto dropped = client.Exchange(Get(Address(), "/api/v1/dropped"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->result_int(), 500);
  EXPECT_EQ((*dropped)[bhttp::field::content_type], "application/problem+json");
}

TEST_F(HttpServerTest, SendsFileContents) {
  const auto path = (tempDir_ / "download.bin").string();
  std::string contents(300 * 1024, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
  std::ofstream(path, std::ios::binary) << contents;
  routes_.ServeFile(path);
  StartServer();
  TestClient client(Address());
  const auto answer = client.Exchange(Get(Address(), "/api/v1/file"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ((*answer)[bhttp::field::content_length], std::to_string(contents.size()));
  EXPECT_TRUE(answer->body() == contents);

  routes_.ServeFile((tempDir_ / "missing.bin").string());
  const auto missing = client.Exchange(Get(Address(), "/api/v1/file"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 500);
}

TEST_F(HttpServerTest, SecurityHeadersOnEveryAnswer) {
  StartServer();
  struct Case {
    std::string request;
    int status;
    bool api;  // Cache-Control: no-store expected
  };
  const Case cases[] = {
      {Get(Address(), "/api/v1/hello"), 200, true},
      {Get(Address(), "/index.html"), 200, false},
      {Get(Address(), "/api/v1/nothing"), 404, true},
      {"GET /api/v1/hello HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421, true},
      {"GET /api/v1/hello HTTP/1.1\r\nHost: " + Address() + "\r\nBad Header: x\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TestClient client(Address());
    const auto answer = client.Exchange(c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ((*answer)["Content-Security-Policy"], "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ((*answer)["Referrer-Policy"], "no-referrer");
    EXPECT_EQ((*answer)["X-Frame-Options"], "DENY");
    EXPECT_EQ((*answer)[bhttp::field::cache_control], c.api ? "no-store" : "");
    EXPECT_NE((*answer)[bhttp::field::content_length], "");
  }
}

}  // namespace
}  // namespace q418::service::http::test
