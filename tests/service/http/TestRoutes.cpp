/*
 * Answers requests in two steps: OnHeader picks from path and method how a body is taken, or
 * refuses at once, and OnRequest then builds the answer for what was let in. What the calls record
 * is written under mutex_ and copied out under it by the accessors, so a test can look from its
 * own thread. The fixture gives the server a fresh temporary folder through TMPDIR and destroys
 * the server before that folder goes.
 */
#include "tests/service/http/TestRoutes.h"

#include <unistd.h>

#include <cstdlib>

namespace q418::service::http::test {

TestRoutes::~TestRoutes() {
  // Destroying a std::thread that is still joinable ends the program, so the helpers of
  // /api/v1/later are waited for here.
  for (auto& t : helpers_) t.join();
}

std::variant<BodyPolicy, Response> TestRoutes::OnHeader(const Request& request) {
  const auto& p = request.path;
  if (p == "/api/v1/echo" && request.method == "POST") {
    return BodyPolicy{BodyPolicy::Kind::Memory, 1024};
  }
  if (p == "/api/v1/upload" && request.method == "PUT") {
    return BodyPolicy{BodyPolicy::Kind::File, uploadLimit};
  }
  if (p == "/api/v1/hello" || p == "/index.html" || p == "/api/v1/later" ||
      p == "/api/v1/dropped" || p == "/api/v1/kept" || p == "/api/v1/file" ||
      p == "/api/v1/whoami") {
    // The default policy takes no body: a GET of /api/v1/hello announcing 10 bytes is expected to
    // get 413.
    return BodyPolicy{};
  }
  // Answering here keeps the request from OnRequest, so requests does not count it.
  Response notFound;
  notFound.status = 404;
  notFound.body = "{\"error\":\"no such route\"}";
  return notFound;
}

void TestRoutes::OnRequest(Request request, Respond respond) {
  ++requests;
  std::lock_guard lock(mutex_);
  lastThread_ = std::this_thread::get_id();
  Response r;
  const auto& p = request.path;
  if (p == "/api/v1/hello") {
    r.body = "{\"hello\":\"world\"}";
  } else if (p == "/index.html") {
    r.contentType = "text/html";
    r.body = "<p>q418d</p>";
  } else if (p == "/api/v1/echo") {
    r.contentType = "application/octet-stream";
    r.body = request.body;
  } else if (p == "/api/v1/upload") {
    // Kept for the test, which waits for this file to disappear after the answer.
    lastBodyFile_ = request.bodyFile;
    std::error_code ec;
    const auto size = std::filesystem::file_size(request.bodyFile, ec);
    const auto perms = std::filesystem::status(request.bodyFile, ec).permissions();
    r.status = 201;
    // The mode is printed in decimal: 0600, read and write for the owner alone, comes out as 384.
    r.body = "{\"size\":" + std::to_string(ec ? -1 : static_cast<long long>(size)) +
             ",\"mode\":" + std::to_string(static_cast<int>(perms) & 0777) +
             ",\"inMemory\":" + std::to_string(request.body.size()) + "}";
  } else if (p == "/api/v1/later") {
    // The thread takes over the Respond, since this call returns before the answer is given.
    helpers_.emplace_back([respond = std::move(respond)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Response later;
      later.body = "{\"later\":true}";
      respond(later);
      respond(later);  // a second call is ignored
    });
    return;
  } else if (p == "/api/v1/dropped") {
    // Returning destroys the only Respond held here, which the client should see as a 500.
    return;
  } else if (p == "/api/v1/kept") {
    kept_ = std::move(respond);
    return;
  } else if (p == "/api/v1/whoami") {
    r.body = std::string("{\"secure\":") + (request.secure ? "true" : "false") + "}";
  } else if (p == "/api/v1/file") {
    r.contentType = "application/octet-stream";
    r.file = file_;
  }
  respond(std::move(r));
}

std::optional<Response> TestRoutes::OnWebSocket(const Request& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the token is checked, so LastUpgrade() also shows a refused upgrade.
  lastUpgrade_ = request;
  if (webSocketToken.empty() || request.Header("authorization") == "Bearer " + webSocketToken) {
    // No response means the upgrade goes ahead.
    return std::nullopt;
  }
  Response refusal;
  refusal.status = 401;
  refusal.contentType = "application/problem+json";
  refusal.body = "{\"status\":401}";
  return refusal;
}

std::optional<Request> TestRoutes::LastUpgrade() const {
  std::lock_guard lock(mutex_);
  return lastUpgrade_;
}

std::string TestRoutes::LastBodyFile() const {
  std::lock_guard lock(mutex_);
  return lastBodyFile_;
}

Respond TestRoutes::KeptRespond() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

std::thread::id TestRoutes::LastThread() const {
  std::lock_guard lock(mutex_);
  return lastThread_;
}

namespace {
// The temporary folder the tests' own folders go into, read before the
// first test points TMPDIR at its own.
const std::filesystem::path& OriginalTempFolder() {
  static const std::filesystem::path folder = std::filesystem::temp_directory_path();
  return folder;
}
}  // namespace

void HttpServerTest::SetUp() {
  // Uploads go to the system temporary folder: this test's own, so that
  // what is left there is this test's doing.
  std::string pattern = (OriginalTempFolder() / "q418-http-test-XXXXXX").string();
  // mkdtemp creates the folder and writes its real name over the X's in pattern, which is why
  // pattern is a mutable string.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  tempDir_ = pattern;
  ::setenv("TMPDIR", tempDir_.c_str(), 1);
}

void HttpServerTest::TearDown() {
  // Comes first, so that the server is gone before its upload folder is removed.
  server_.reset();
  ::setenv("TMPDIR", OriginalTempFolder().c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(tempDir_, ec);
}

void HttpServerTest::StartServer(ServerOptions options) {
  // Port 0 lets the system pick a free port; Address() tells which one.
  if (options.listen.empty()) options.listen = {"127.0.0.1:0"};
  server_ = std::make_unique<Server>(std::move(options), routes_);
}

std::vector<std::string> HttpServerTest::TempFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(tempDir_)) {
    files.push_back(entry.path().string());
  }
  return files;
}

}  // namespace q418::service::http::test
