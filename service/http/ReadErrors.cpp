/*
 * Turns the error code of a failed read into the answer the client should get, or nullopt when the
 * connection should just be closed. The error's category is checked first, then its value picks
 * 431, 413 or 400.
 */
#include "service/http/ReadErrors.h"

namespace q418::service::http {

std::optional<ReadFailure> ClassifyReadError(const beast::error_code& ec) {
  // Error values have meaning only within their category, so this test must come before the cast
  // below. Any code of Beast's HTTP errors would do here; end_of_stream merely supplies the
  // category.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return std::nullopt;  // socket errors, time-outs, aborts: nobody to answer
  }
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::header_limit:
    case bhttp::error::buffer_overflow:
      return ReadFailure{431, "The request's header is larger than this server accepts."};
    case bhttp::error::body_limit:
      return ReadFailure{413, "The request's body is larger than this resource accepts."};
    case bhttp::error::bad_line_ending:
    case bhttp::error::bad_method:
    case bhttp::error::bad_target:
    case bhttp::error::bad_version:
    case bhttp::error::bad_field:
    case bhttp::error::bad_value:
    case bhttp::error::bad_content_length:
    case bhttp::error::bad_transfer_encoding:
    case bhttp::error::bad_chunk:
    case bhttp::error::bad_chunk_extension:
    case bhttp::error::bad_obs_fold:
    case bhttp::error::unexpected_body:
      return ReadFailure{400, "The request is malformed: " + ec.message() + "."};
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
    // HTTP errors not listed above also end here and get no answer.
    default:
      // The client closed before a whole request came: there is nobody
      // left to read an answer.
      return std::nullopt;
  }
}

}  // namespace q418::service::http
