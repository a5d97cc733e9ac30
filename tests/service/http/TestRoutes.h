// A small set of routes for the server's tests, and a fixture that runs a
// server with them on loopback, its uploads in a temporary folder of the
// test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/http/HttpServer.h"

namespace q418::service::http::test {

// GET  /api/v1/hello   {"hello":"world"}
// GET  /index.html     a page (outside /api/)
// POST /api/v1/echo    a body of at most 1 KiB in memory, echoed
// PUT  /api/v1/upload  a body of at most uploadLimit streamed to a file;
//                      answers the file's size and permission bits
// GET  /api/v1/later   answered from another thread
// GET  /api/v1/dropped the route drops its Respond without calling it
// GET  /api/v1/kept    the route keeps its Respond (KeptRespond())
// GET  /api/v1/file    the file set with ServeFile()
// GET  /api/v1/whoami  {"secure":true|false}: whether the request came over TLS
// anything else        404, refused at the header
// The event stream's upgrade is let in, unless webSocketToken is set: then
// only with "Authorization: Bearer <token>", else refused with 401.
class TestRoutes : public Handler {
 public:
  ~TestRoutes() override;
  std::variant<BodyPolicy, Response> OnHeader(const Request& request) override;
  void OnRequest(Request request, Respond respond) override;
  std::optional<Response> OnWebSocket(const Request& request) override;

  std::uint64_t uploadLimit = 1024 * 1024;
  std::atomic<int> requests{0};  // OnRequest calls
  std::string webSocketToken;    // set before the server starts
  void ServeFile(std::string path) { file_ = std::move(path); }
  std::string LastBodyFile() const;
  Respond KeptRespond() const;
  std::thread::id LastThread() const;
  std::optional<Request> LastUpgrade() const;

 private:
  mutable std::mutex mutex_;
  std::string file_;
  std::string lastBodyFile_;
  Respond kept_;
  std::thread::id lastThread_;
  std::optional<Request> lastUpgrade_;
  std::vector<std::thread> helpers_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the server on 127.0.0.1 port 0 with these options.
  void StartServer(ServerOptions options = {});
  std::string Address() const { return server_->Addresses().front(); }
  // The upload files left in the test's temporary folder.
  std::vector<std::string> TempFiles() const;

  TestRoutes routes_;
  std::unique_ptr<Server> server_;
  std::filesystem::path tempDir_;
};

}  // namespace q418::service::http::test
