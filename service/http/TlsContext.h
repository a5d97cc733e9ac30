// The server's TLS settings, built once from a PEM certificate (which may
// carry its chain) and its private key. TLS 1.2 at least, the server's own
// cipher order, no compression and no renegotiation.
#pragma once

#include <string>

#include "service/http/AsioBeast.h"

namespace q418::service::http {

// Throws std::runtime_error naming the file and OpenSSL's reason when the
// certificate or the key cannot be loaded, or the key is not the
// certificate's. A key with a pass phrase is refused, never prompted for.
ssl::context MakeTlsContext(const std::string& certificateFile, const std::string& keyFile);

}  // namespace q418::service::http
