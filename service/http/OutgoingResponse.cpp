/*
 * Builds the message for a route's response in one of three body types: string, file or empty.
 * BuildMessage settles status and body first, then FillHeader writes the shared header fields, and
 * the length is set last. An invalid status or a file that does not open starts the build again
 * with a 500 problem.
 */
#include "service/http/OutgoingResponse.h"

#include <algorithm>

#include "service/http/Problem.h"

namespace q418::service::http {
namespace {

// A header a route adds must not break the message apart (CR, LF) nor
// replace the framing the server sets itself.
bool ExtraHeaderAllowed(const std::string& name, const std::string& value) {
  const auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || std::any_of(name.begin(), name.end(), unsafe) ||
      std::any_of(value.begin(), value.end(), unsafe) || name.find(':') != std::string::npos) {
    return false;
  }
  // The name is matched without regard to case, so "content-length" is caught too.
  const auto field = bhttp::string_to_field(name);
  return field != bhttp::field::content_length && field != bhttp::field::transfer_encoding &&
         field != bhttp::field::connection;
}

template <class Message>
void FillHeader(Message& message, const Response& response, const RequestFacts& facts) {
  message.version(facts.version);
  message.result(static_cast<unsigned>(response.status));
  message.set(bhttp::field::content_type, response.contentType);
  for (const auto& [name, value] : response.headers) {
    if (ExtraHeaderAllowed(name, value)) message.insert(name, value);
  }
  // Runs after the route's headers because set() replaces: a route cannot weaken these, while its
  // own Cache-Control survives outside "/api/".
  AddSecurityHeaders(message, facts.path, facts.secure);
  // Needs the version set above, as keep-alive is the default in HTTP/1.1 but must be announced in
  // HTTP/1.0.
  message.keep_alive(facts.keepAlive);
}

}  // namespace

void AddSecurityHeaders(bhttp::fields& fields, const std::string& path, bool secure) {
  fields.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set("X-Frame-Options", "DENY");
  if (path.empty() || path.starts_with("/api/"))
    fields.set(bhttp::field::cache_control, "no-store");
  if (secure) fields.set(bhttp::field::strict_transport_security, "max-age=31536000");
}

OutgoingMessage BuildMessage(Response response, const RequestFacts& facts) {
  if (response.status < 100 || response.status > 599) {
    return BuildMessage(Problem(500, "The server made an answer with no valid status."), facts);
  }
  // Beast's prepare_payload() throws when such a status has a non-empty body.
  if (response.status < 200 || response.status == 204 || response.status == 304) {
    response.body.clear();  // these statuses carry no body by definition
    response.file.clear();
  }
  if (!response.file.empty()) {
    bhttp::file_body::value_type file;
    beast::error_code ec;
    file.open(response.file.c_str(), beast::file_mode::scan, ec);
    if (ec) return BuildMessage(Problem(500, "The file to send cannot be read."), facts);
    // The file is opened for HEAD as well, so that its size is known and an unreadable file gives
    // the same 500 as for GET.
    if (facts.head) {
      HeadMessage head;
      FillHeader(head, response, facts);
      head.content_length(file.size());
      return head;
    }
    FileMessage message;
    FillHeader(message, response, facts);
    message.body() = std::move(file);
    message.prepare_payload();
    return message;
  }
  if (facts.head) {
    HeadMessage head;
    FillHeader(head, response, facts);
    // States the length GET would have: a 5-byte body gives Content-Length 5 with no bytes
    // following.
    head.content_length(response.body.size());
    return head;
  }
  StringMessage message;
  FillHeader(message, response, facts);
  message.body() = std::move(response.body);
  // Takes Content-Length from the body, so the body must be in place first.
  message.prepare_payload();
  return message;
}

}  // namespace q418::service::http
