// What a failed read of a request means for the client: an answer with a
// status (the request was malformed or too large) or a silent close (the
// client went away or ran out of time).
#pragma once

#include <optional>
#include <string>

#include "service/http/AsioBeast.h"

namespace q418::service::http {

struct ReadFailure {
  int status;          // 400, 413 or 431
  std::string detail;  // for the problem body
};

// nullopt: close without an answer.
std::optional<ReadFailure> ClassifyReadError(const beast::error_code& ec);

}  // namespace q418::service::http
