// HTTPS and wss: a client that checks the certificate is served as over
// plain HTTP (secure requests, pipelining, uploads to files, the event
// stream) with HSTS added; a client that speaks plain HTTP, stays silent
// or does not trust the certificate gets no answer and disturbs nobody; a
// certificate or key the server cannot use stops it from starting. The
// certificate is made for each run with the openssl command.
#include <cstdlib>

#include "tests/service/http/HttpTestClient.h"
#include "tests/service/http/TestRoutes.h"
#include "tests/service/http/TlsTestClient.h"

namespace q418::service::http::test {
namespace {

constexpr const char* kHsts = "max-age=31536000";

class HttpsTest : public HttpServerTest {
 protected:
  // One self-signed certificate for 127.0.0.1 and localhost, its key, and
  // a key of another certificate, for the whole suite.
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q418-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    certDir_ = pattern;
    const auto make = [](const std::string& key, const std::string& cert) {
      const std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
          " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 2"
          " -keyout '" +
          key + "' -out '" + cert + "' >/dev/null 2>&1";
      return std::system(command.c_str());
    };
    ASSERT_EQ(make(Path("server.key"), Path("server.pem")), 0);
    ASSERT_EQ(make(Path("other.key"), Path("other.pem")), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(certDir_, ec);
  }
  static std::string Path(const std::string& name) { return (certDir_ / name).string(); }

  ServerOptions TlsOptions() const {
    ServerOptions options;
    options.certificateFile = Path("server.pem");
    options.keyFile = Path("server.key");
    return options;
  }
  std::string Port() const { return Address().substr(Address().rfind(':') + 1); }

  static std::filesystem::path certDir_;
};

std::filesystem::path HttpsTest::certDir_;

TEST_F(HttpsTest, VerifiedClientIsServedSecurelyWithUploadsAndEvents) {
  StartServer(TlsOptions());
  EXPECT_TRUE(server_->Secure());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TlsTestClient client(Address(), Path("server.pem"), host);
    ASSERT_FALSE(client.Handshake());
    // Two requests in one write, answered in order on the kept connection.
    const auto get = Get(host + ":" + Port(), "/api/v1/whoami");
    ASSERT_TRUE(client.SendRaw(get + get));
    for (int i = 0; i < 2; ++i) {
      const auto answer = client.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), 200);
      EXPECT_EQ(answer->body(), "{\"secure\":true}");
      EXPECT_EQ((*answer)[bhttp::field::strict_transport_security], kHsts);
      EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
    }
    const std::string body(300 * 1024 + 5, 's');
    const auto upload =
        client.Exchange("PUT /api/v1/upload HTTP/1.1\r\nHost: " + Address() +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->result_int(), 201);
    EXPECT_EQ(upload->body(),
              "{\"size\":" + std::to_string(body.size()) + ",\"mode\":384,\"inMemory\":0}");
    // The same Host check and limits as over plain HTTP.
    const auto foreign = client.Exchange(Get("evil.example", "/api/v1/whoami"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->result_int(), 421);
    TlsTestClient large(Address(), Path("server.pem"), host);
    ASSERT_FALSE(large.Handshake());
    const auto refused = large.Exchange("POST /api/v1/echo HTTP/1.1\r\nHost: " + Address() +
                                        "\r\nContent-Length: 2048\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 413);
    EXPECT_EQ((*refused)[bhttp::field::strict_transport_security], kHsts);
  }

  TlsTestClient events(Address(), Path("server.pem"), "127.0.0.1");
  ASSERT_FALSE(events.Handshake());
  ASSERT_TRUE(events.OpenWebSocket(Address(), "/api/v1/events"));
  ASSERT_TRUE(WaitFor([&] { return server_->WebSocketClients() == 1; }));
  const auto upgrade = routes_.LastUpgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_TRUE(upgrade->secure);
  server_->Broadcast("{\"event\":\"over tls\"}");
  EXPECT_EQ(events.ReadMessage(), "{\"event\":\"over tls\"}");
}

TEST_F(HttpsTest, PlainServerIsNotSecureAndSendsNoHsts) {
  StartServer();
  EXPECT_FALSE(server_->Secure());
  TestClient client(Address());
  const auto answer = client.Exchange(Get(Address(), "/api/v1/whoami"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "{\"secure\":false}");
  EXPECT_EQ(answer->count(bhttp::field::strict_transport_security), 0u);
}

TEST_F(HttpsTest, PlainOrSilentClientIsClosedWhileOthersAreServed) {
  auto options = TlsOptions();
  options.limits.headerTimeout = std::chrono::milliseconds(1000);
  StartServer(options);
  TestClient silent(Address());  // never starts its handshake
  TestClient plain(Address());
  ASSERT_TRUE(plain.SendRaw(Get(Address(), "/api/v1/whoami")));
  EXPECT_FALSE(plain.Read());  // no HTTP answer, only the end of the connection

  // Served while the silent client still holds its connection. Its first
  // request comes at once: the header time-out runs from the handshake on.
  TlsTestClient good(Address(), Path("server.pem"), "127.0.0.1");
  ASSERT_FALSE(good.Handshake());
  const auto answer = good.Exchange(Get(Address(), "/api/v1/whoami"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "{\"secure\":true}");
  EXPECT_TRUE(silent.ClosedByServer());  // the handshake's time ran out
  const auto again = good.Exchange(Get(Address(), "/api/v1/whoami"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200);
  EXPECT_EQ(routes_.requests.load(), 2);
}

TEST_F(HttpsTest, ClientThatDoesNotTrustTheCertificateFailsItsHandshake) {
  StartServer(TlsOptions());
  struct Case {
    const char* name;
    std::string trusted;  // "" for none
    std::string host;
  };
  const Case cases[] = {
      {"trusts nothing", "", "127.0.0.1"},
      {"trusts another certificate", Path("other.pem"), "127.0.0.1"},
      {"expects another name", Path("server.pem"), "other.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestClient client(Address(), c.trusted, c.host);
    EXPECT_TRUE(client.Handshake());
  }
  TlsTestClient trusting(Address(), Path("server.pem"), "127.0.0.1");
  ASSERT_FALSE(trusting.Handshake());
  const auto answer = trusting.Exchange(Get(Address(), "/api/v1/whoami"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
}

TEST_F(HttpsTest, UnusableCertificateOrKeyStopsTheServerNamingTheFile) {
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string named;   // in the message
    std::string reason;  // in the message too
  };
  const auto missing = Path("missing.pem");
  const Case cases[] = {
      {"missing certificate", missing, Path("server.key"), missing, "No such file"},
      {"missing key", Path("server.pem"), missing, missing, "No such file"},
      {"a key for a certificate", Path("server.key"), Path("server.key"), Path("server.key"),
       "no start line"},
      {"another certificate's key", Path("server.pem"), Path("other.key"), Path("other.key"),
       "mismatch"},
      {"a certificate without its key", Path("server.pem"), "", "key file", "both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.listen = {"127.0.0.1:0"};
    options.certificateFile = c.certificate;
    options.keyFile = c.key;
    try {
      Server server(options, routes_);
      ADD_FAILURE() << "the server started";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace q418::service::http::test
