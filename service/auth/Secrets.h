// Passwords and random secrets. Passwords are kept only as Argon2id hashes
// (the salt and cost inside the text); cookies, CSRF tokens and API tokens
// are random bytes from the system's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace q418::service::auth {

// The cost of one password hash: chosen so that a sign-in takes a few
// tenths of a second on a small shop PC and at most 64 MiB of memory.
struct PasswordCost {
  std::uint64_t operations;
  std::size_t memoryBytes;
};
PasswordCost DefaultPasswordCost();

// An Argon2id hash as text ("$argon2id$v=19$m=...,t=...,p=1$salt$hash").
// Throws std::runtime_error when the memory for it cannot be had.
std::string HashPassword(const std::string& password, PasswordCost cost = DefaultPasswordCost());
// True when password gives this stored hash. Always spends the hash's cost,
// also for a malformed stored text (false then).
bool VerifyPassword(const std::string& storedHash, const std::string& password);

// bytes random bytes as text safe in a cookie, a header and a URL
// (base64url without padding).
std::string RandomText(std::size_t bytes);

// SHA-256 of text, as 64 lower-case hex digits: how API tokens and session
// cookies are kept (they are long random texts, so a plain hash suffices).
std::string Sha256Hex(const std::string& text);

// Compares two texts in time that depends on their lengths only.
bool SameText(const std::string& a, const std::string& b);

}  // namespace q418::service::auth
