#include "service/http/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace q418::service::http {
namespace {

// Forward secrecy and authenticated encryption only, for TLS 1.2; TLS 1.3
// has its own list, whose defaults are all sound.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Everything OpenSSL queued since the last call, oldest first; the queue is
// left empty for the next caller on this thread.
std::string DrainOpenSslErrors() {
  std::string reasons;
  while (const auto code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!reasons.empty()) reasons += "; ";
    reasons += reason ? reason : "error " + std::to_string(code);
  }
  return reasons.empty() ? "unknown error" : reasons;
}

[[noreturn]] void FailTls(const std::string& what, const std::string& file,
                          const std::string& reason) {
  throw std::runtime_error("cannot use the TLS " + what + " " + file + ": " + reason);
}

// OpenSSL's reason for an unreadable file is vague; the system's is not.
void RequireReadable(const std::string& what, const std::string& file) {
  std::ifstream in(file);
  if (!in) FailTls(what, file, std::strerror(errno));
}

// A key with a pass phrase would make OpenSSL ask on the terminal; a
// service has nobody there, so the key is refused instead.
int NoPassPhrase(char*, int, int, void*) {
  return 0;
}

}  // namespace

ssl::context MakeTlsContext(const std::string& certificateFile, const std::string& keyFile) {
  ERR_clear_error();
  ssl::context context(ssl::context::tls_server);
  auto* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    throw std::runtime_error("cannot set up TLS: " + DrainOpenSslErrors());
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_default_passwd_cb(native, NoPassPhrase);

  RequireReadable("certificate", certificateFile);
  if (SSL_CTX_use_certificate_chain_file(native, certificateFile.c_str()) != 1) {
    FailTls("certificate", certificateFile, DrainOpenSslErrors());
  }
  RequireReadable("key", keyFile);
  if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    FailTls("key", keyFile, DrainOpenSslErrors());
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    FailTls("key", keyFile,
            "it does not belong to the certificate in " + certificateFile + " (" +
                DrainOpenSslErrors() + ")");
  }
  return context;
}

}  // namespace q418::service::http
