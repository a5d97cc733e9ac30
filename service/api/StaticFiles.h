// The shop page's files (HTML, CSS, JavaScript modules, images) served from
// one folder, the web root. Only plain names under the root are served:
// segments of [A-Za-z0-9._-] that do not start with "." (no "..", no hidden
// files), and no symbolic link may lead out of the root. Anything else, and
// any extension without a known type, is a 404 problem.
#pragma once

#include <filesystem>
#include <string>

#include "service/http/HttpTypes.h"

namespace q418::service::api {

class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root);

  // True for the paths this serves rather than the API: all but /api/... and /metrics.
  static bool Owns(const std::string& path);

  // The answer to GET or HEAD of path ("/" is index.html); 405 for other methods.
  http::Response Serve(const std::string& method, const std::string& path) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The web root of an installed q418d (<exe dir>/../share/q418/web) when it
// holds index.html, else the source tree's web/ folder.
std::filesystem::path DefaultWebRoot(const std::filesystem::path& exeDir);

}  // namespace q418::service::api
