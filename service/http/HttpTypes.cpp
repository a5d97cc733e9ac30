/*
 * Finds a header by exact, case-sensitive comparison in stored order; a repeated name yields its
 * first value.
 */
#include "service/http/HttpTypes.h"

namespace q418::service::http {

std::optional<std::string> Request::Header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

}  // namespace q418::service::http
