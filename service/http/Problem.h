// The server's own error answers: application/problem+json bodies of the
// form {"type":"about:blank","title":...,"status":N,"detail":...}.
#pragma once

#include <string>
#include <string_view>

#include "service/http/HttpTypes.h"

namespace q418::service::http {

// A JSON string literal (quotes included) holding text; control characters
// and bytes that are not printable ASCII are escaped so the body stays valid
// JSON whatever a client sent.
std::string JsonString(std::string_view text);

// The title is the status's reason phrase.
Response Problem(int status, std::string_view detail);

}  // namespace q418::service::http
