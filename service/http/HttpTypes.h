// What the HTTP server hands to the service's routes and takes back. Plain
// values, so a route may complete on another thread than the one that got
// the request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace q418::service::http {

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string target;  // as sent: "/api/v1/machines/mill-1/files/PROG1.Q4I?verify=none"
  std::string path;    // the target before "?", percent-decoding NOT applied
  std::string query;   // the target after "?", raw ("" when none)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string peer;    // "127.0.0.1:51234"
  bool secure = false; // came over TLS (a cookie may then be Secure)
  std::string body;      // a body read into memory (BodyPolicy::Memory)
  std::string bodyFile;  // a body streamed to this temporary file (BodyPolicy::File); removed after the response

  // The first header of this (lower-case) name.
  std::optional<std::string> Header(const std::string& lowerName) const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Sent instead of body when set: the file's contents (a download).
  std::string file;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones (Content-Disposition, ...)
};

// Called once, from any thread: the server posts it to its own thread.
using Respond = std::function<void(Response)>;

// What a route accepts as a body, decided from the request line and headers
// before any byte of the body is read.
struct BodyPolicy {
  enum class Kind { None, Memory, File };
  Kind kind = Kind::None;
  std::uint64_t limit = 0;  // bytes; a larger body is refused with 413 before it is read
};

class Handler {
 public:
  virtual ~Handler() = default;
  // On the server's thread, after the header: what body this request may
  // have, or a response that refuses it at once (404, 405, 413, ...).
  virtual std::variant<BodyPolicy, Response> OnHeader(const Request& request) = 0;
  // On the server's thread once the body is in; must not block: long work
  // goes to another thread, which calls respond when done.
  virtual void OnRequest(Request request, Respond respond) = 0;
  // On the server's thread, for an upgrade to the event stream before it is
  // accepted (the request has no body): nullopt lets the client in, a
  // Response refuses it (401, 403, ...) and the connection then goes on or
  // closes as after any other refused request.
  virtual std::optional<Response> OnWebSocket(const Request& /*request*/) { return std::nullopt; }
};

}  // namespace q418::service::http
