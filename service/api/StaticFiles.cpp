/*
 * Turns a request path into one file under the web root and answers with its bytes. Serve goes
 * from the cheap checks to the costly ones: the method, the spelling of the path, the extension,
 * then the resolved place on disk. Whatever fails after the method check gets the same 404, so the
 * answer does not tell which check refused. Nothing is kept between calls: the root is resolved
 * and the file read anew for each request that gets that far.
 */
#include "service/api/StaticFiles.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "service/api/Problem.h"

namespace q418::service::api {

namespace {

std::optional<std::string> ContentTypeOf(const std::string& name) {
  // The last dot counts: "app.min.js" gives "js". The comparison is case-sensitive, so "LOGO.PNG"
  // has no type and ends as a 404.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json") return "application/json";
  return std::nullopt;
}

bool PlainSegment(std::string_view s) {
  // The empty test refuses "//" and a closing slash: "/css/" splits into "css" and "". The dot
  // test covers "." and ".." along with hidden names.
  if (s.empty() || s.front() == '.') return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The path's file relative to the root, or nothing when a segment is not plain.
std::optional<std::filesystem::path> RelativeFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") return std::filesystem::path("index.html");
  std::filesystem::path rel;
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    const auto slash = rest.find('/');
    // Without a further slash, find gives npos and substr takes all that is left, which is the
    // last segment.
    const std::string_view segment = rest.substr(0, slash);
    if (!PlainSegment(segment)) return std::nullopt;
    rel /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

// Compares whole components, so /srv/web does not contain /srv/web2/a.js, as a comparison of text
// prefixes would claim. Both paths must already be canonical.
bool Within(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace

StaticFiles::StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}

bool StaticFiles::Owns(const std::string& path) {
  return path != "/metrics" && path != "/api" && path.rfind("/api/", 0) != 0;
}

http::Response StaticFiles::Serve(const std::string& method, const std::string& path) const {
  if (method != "GET" && method != "HEAD") {
    http::Response r = Problem(405, "Method not allowed", method + " is not allowed here");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  const http::Response missing = Problem(404, "Not found", "no such resource: " + path);
  const auto rel = RelativeFile(path);
  if (!rel) return missing;
  const auto type = ContentTypeOf(rel->filename().string());
  if (!type) return missing;
  // Both sides resolved, so a link that leads out of the root is seen as such.
  std::error_code ec;
  const auto root = std::filesystem::canonical(root_, ec);
  if (ec) return missing;
  // canonical also fails for a file that does not exist, so the test of ec below covers that case.
  const auto file = std::filesystem::canonical(root / *rel, ec);
  if (ec || !Within(root, file) || !std::filesystem::is_regular_file(file, ec)) return missing;
  std::ifstream in(file, std::ios::binary);
  if (!in) return missing;
  http::Response r;
  r.contentType = *type;
  r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The page and its modules change with the program: always ask again.
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

std::filesystem::path DefaultWebRoot(const std::filesystem::path& exeDir) {
  const auto installed = exeDir / ".." / "share" / "q418" / "web";
  std::error_code ec;
  if (std::filesystem::is_regular_file(installed / "index.html", ec))
    return installed.lexically_normal();
  return Q418_SOURCE_WEB_DIR;
}

}  // namespace q418::service::api
