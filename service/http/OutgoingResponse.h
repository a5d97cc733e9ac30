// Turns a route's Response into the message written on the wire: status,
// Content-Type and Content-Length always, the security headers on every
// answer, the file's contents for a download, and no body for HEAD.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "service/http/AsioBeast.h"
#include "service/http/HttpTypes.h"

namespace q418::service::http {

using StringMessage = bhttp::response<bhttp::string_body>;
using FileMessage = bhttp::response<bhttp::file_body>;
using HeadMessage = bhttp::response<bhttp::empty_body>;
using OutgoingMessage = std::variant<StringMessage, FileMessage, HeadMessage>;

struct RequestFacts {
  unsigned version = 11;
  std::string path;  // "" when the request could not be parsed
  bool head = false;
  bool keepAlive = false;  // false: "Connection: close" goes with the answer
  bool secure = false;     // the connection is TLS
};

// Headers every answer carries: a page served from here may load only its
// own resources and may not be framed, types are not sniffed, no Referer
// leaks, and API answers are never cached. Over TLS the browser is told to
// come back over TLS alone for a year.
void AddSecurityHeaders(bhttp::fields& fields, const std::string& path, bool secure);

// A file that cannot be opened becomes a 500 problem.
OutgoingMessage BuildMessage(Response response, const RequestFacts& facts);

}  // namespace q418::service::http
