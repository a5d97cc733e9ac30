// A fresh folder per test for accounts files, removed afterwards, and the
// cheapest password cost so that hashing does not slow the suite.
#pragma once

#include <filesystem>
#include <string>

#include "service/auth/Secrets.h"

namespace q418::service::auth::test {

class AuthTestFolder {
 public:
  AuthTestFolder();
  ~AuthTestFolder();
  std::filesystem::path Path(const std::string& name) const { return folder_ / name; }

 private:
  std::filesystem::path folder_;
};

PasswordCost CheapCost();

std::string ReadWhole(const std::filesystem::path& file);
void WriteWhole(const std::filesystem::path& file, const std::string& text);
unsigned ModeOf(const std::filesystem::path& file);  // permission bits

}  // namespace q418::service::auth::test
