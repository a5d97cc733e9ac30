/*
 * Gives the account tests a temporary folder that lives as long as its object, the lowest hashing
 * cost libsodium allows, and whole-file helpers.
 */
#include "AuthTestFolder.h"

#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace q418::service::auth::test {

AuthTestFolder::AuthTestFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "q418-auth-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs a writable buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
}

AuthTestFolder::~AuthTestFolder() {
  // With an error code remove_all reports failure instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

PasswordCost CheapCost() {
  return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

unsigned ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  // Lies outside 07777, so it never equals a real mode.
  if (::stat(file.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

}  // namespace q418::service::auth::test
