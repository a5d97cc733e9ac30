// A fresh folder under the system's temporary folder for one test's
// database files, removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace q418::service::audit {

class AuditTestFolder {
 public:
  AuditTestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q418-audit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
    path_ = pattern;
  }
  ~AuditTestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  AuditTestFolder(const AuditTestFolder&) = delete;
  AuditTestFolder& operator=(const AuditTestFolder&) = delete;

  std::filesystem::path File(const std::string& name = "audit.db") const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace q418::service::audit
