#include "service/auth/Secrets.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace q418::service::auth {

namespace {

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("the cryptography library cannot start");
  });
}

// Measured on a 2-core shop PC: 10 passes over 64 MiB take about 0.27 s.
constexpr PasswordCost kDefaultCost{10, std::size_t{64} << 20};

// A hash checked in place of a stored text that is not a hash (or of a user
// who does not exist), so that the answer costs the same time either way.
const std::string& DummyHash() {
  static const std::string hash = HashPassword("no such password", DefaultPasswordCost());
  return hash;
}

}  // namespace

PasswordCost DefaultPasswordCost() {
  return kDefaultCost;
}

std::string HashPassword(const std::string& password, PasswordCost cost) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.operations,
                            cost.memoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("not enough memory to hash a password");
  }
  return out;
}

bool VerifyPassword(const std::string& storedHash, const std::string& password) {
  EnsureSodium();
  // A stored text that is not an Argon2id hash (or too long to be one) is
  // never accepted, but it still costs a verification.
  // (needs_rehash decodes the text: -1 when it cannot.)
  const bool wellFormed =
      storedHash.size() < crypto_pwhash_STRBYTES &&
      storedHash.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) == 0 &&
      storedHash.find('\0') == std::string::npos &&
      crypto_pwhash_str_needs_rehash(storedHash.c_str(), kDefaultCost.operations,
                                     kDefaultCost.memoryBytes) != -1;
  if (wellFormed &&
      crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0) {
    return true;
  }
  if (!wellFormed) {
    [[maybe_unused]] const bool matched =
        crypto_pwhash_str_verify(DummyHash().c_str(), password.data(), password.size()) == 0;
  }
  return false;
}

std::string RandomText(std::size_t bytes) {
  EnsureSodium();
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string text(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                   '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  sodium_memzero(raw.data(), raw.size());
  return text;
}

std::string Sha256Hex(const std::string& text) {
  EnsureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool SameText(const std::string& a, const std::string& b) {
  EnsureSodium();
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace q418::service::auth
