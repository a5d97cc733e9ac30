// Request bodies: a route's limit applies before the body is read (a
// Content-Length past it) or as soon as a chunked body passes it; a large
// upload goes to a private temporary file, never into memory, and the file
// is gone once the answer is sent.
#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"

namespace q418::service::http::test {
namespace {

std::string Chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto n = std::min(chunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void ExpectProblem(const std::optional<TestResponse>& answer, int status) {
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), status);
  EXPECT_EQ((*answer)[bhttp::field::content_type], "application/problem+json");
  EXPECT_NE(answer->body().find("\"status\":" + std::to_string(status)), std::string::npos)
      << answer->body();
  EXPECT_NE(answer->body().find("\"type\":\"about:blank\""), std::string::npos);
  EXPECT_FALSE(answer->keep_alive());
}

TEST_F(HttpServerTest, UploadStreamsToPrivateFileRemovedAfterAnswer) {
  routes_.uploadLimit = 8 * 1024 * 1024;
  StartServer();
  const std::string body(3 * 1024 * 1024 + 17, 'u');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    TestClient client(Address());
    const std::string header =
        "PUT /api/v1/upload HTTP/1.1\r\nHost: " + Address() + "\r\n" +
        (chunked ? "Transfer-Encoding: chunked\r\n"
                 : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
        "\r\n";
    const auto answer = client.Exchange(header + (chunked ? Chunked(body, 100000) : body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 201);
    // Whole on disk, readable by its owner alone, nothing of it in memory.
    EXPECT_EQ(answer->body(),
              "{\"size\":" + std::to_string(body.size()) + ",\"mode\":384,\"inMemory\":0}");
    const auto file = routes_.LastBodyFile();
    EXPECT_EQ(std::filesystem::path(file).parent_path(), tempDir_);
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(file); }));
  }
}

TEST_F(HttpServerTest, AnEmptyUploadIsAnEmptyFile) {
  // A file route gets its file also when the body is empty (a 0-byte
  // program is a file all the same), whether the length says 0 or is absent.
  StartServer();
  for (const std::string length : {"Content-Length: 0\r\n", ""}) {
    SCOPED_TRACE(length.empty() ? "no length" : length);
    TestClient client(Address());
    const auto answer =
        client.Exchange("PUT /api/v1/upload HTTP/1.1\r\nHost: " + Address() + "\r\n" + length + "\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 201);
    EXPECT_EQ(answer->body(), "{\"size\":0,\"mode\":384,\"inMemory\":0}");
    const auto file = routes_.LastBodyFile();
    EXPECT_EQ(std::filesystem::path(file).parent_path(), tempDir_);
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(file); }));
  }
}

TEST_F(HttpServerTest, MemoryBodyEchoedAndExpectContinueAnswered) {
  StartServer();
  TestClient client(Address());
  const auto echo = client.Exchange("POST /api/v1/echo HTTP/1.1\r\nHost: " + Address() +
                                    "\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body(), "hello");

  // A client that waits for 100 Continue before it sends the body.
  ASSERT_TRUE(client.SendRaw("POST /api/v1/echo HTTP/1.1\r\nHost: " + Address() +
                             "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  const auto answer = client.Exchange("abc");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "abc");
}

TEST_F(HttpServerTest, BodyPastLimitRefusedWith413) {
  routes_.uploadLimit = 1024 * 1024;
  StartServer();
  struct Case {
    const char* name;
    std::string header;
    std::string body;  // what the client sends after the header
  };
  const std::string host = "Host: " + Address() + "\r\n";
  const Case cases[] = {
      // Only the header is sent: the answer must come without the body.
      {"1 GiB announced to a file route",
       "PUT /api/v1/upload HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", ""},
      {"2 KiB announced to a 1 KiB route",
       "POST /api/v1/echo HTTP/1.1\r\n" + host + "Content-Length: 2048\r\n\r\n", ""},
      {"chunked past a memory route's limit",
       "POST /api/v1/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       Chunked(std::string(8 * 1024, 'm'), 512)},
      {"chunked past a file route's limit",
       "PUT /api/v1/upload HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       Chunked(std::string(1536 * 1024, 'f'), 64 * 1024)},
      {"a body to a route that takes none",
       "GET /api/v1/hello HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(Address());
    client.SendRaw(c.header + c.body);  // may fail part-way once the server refuses
    ExpectProblem(client.Read(), 413);
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(routes_.requests.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return TempFiles().empty(); }));
}

}  // namespace
}  // namespace q418::service::http::test
