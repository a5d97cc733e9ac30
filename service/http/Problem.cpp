/*
 * Builds an error response from a status and a detail text. The reason phrase and the detail both
 * go through JsonString, so quotes, backslashes or raw bytes in them cannot end their JSON strings
 * early, while the status is written as a bare number.
 */
#include "service/http/Problem.h"

#include "service/http/AsioBeast.h"

namespace q418::service::http {

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Reading each byte as unsigned keeps the shift below from giving a negative index into kHex for
  // bytes of 0x80 and up.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes of a client's request need not be UTF-8: anything outside
        // printable ASCII is written as a \u escape of the byte.
        if (c < 0x20 || c >= 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Response Problem(int status, std::string_view detail) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  Response r;
  r.status = status;
  r.contentType = "application/problem+json";
  r.body = "{\"type\":\"about:blank\",\"title\":" +
           JsonString(std::string_view(reason.data(), reason.size())) +
           ",\"status\":" + std::to_string(status) + ",\"detail\":" + JsonString(detail) + "}";
  return r;
}

}  // namespace q418::service::http
