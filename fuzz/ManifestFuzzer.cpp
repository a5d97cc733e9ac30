// Feeds random bytes to the backup manifest's reader. Whatever it accepts must
// be safe to act on (every file name a plain name inside the folder, names
// unique, digests well formed) and must come back the same through the
// writer; whatever it rejects must be rejected with ManifestError only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "archive/LocalNames.h"
#include "archive/Manifest.h"

using namespace q418::archive;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "manifest fuzzer: %s\n", what);
  std::abort();
}
#define CHECK(c)        \
  do {                  \
    if (!(c)) Fail(#c); \
  } while (0)

bool Same(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.memorySizeKb != b.memorySizeKb ||
      a.memoryFreeKb != b.memoryFreeKb || a.port != b.port || a.machine != b.machine ||
      a.date != b.date || a.files.size() != b.files.size())
    return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const auto& x = a.files[i];
    const auto& y = b.files[i];
    if (x.deviceName != y.deviceName || x.localName != y.localName || x.size != y.size ||
        x.sha256 != y.sha256 || x.content != y.content || x.verified != y.verified)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Manifest m;
  try {
    m = ParseManifest(text);
  } catch (const ManifestError&) {
    return 0;
  }
  std::set<std::string> devices, locals;
  for (const auto& e : m.files) {
    CHECK(IsPlainLocalName(e.localName));
    CHECK(e.localName.find('/') == std::string::npos);
    CHECK(e.localName != "." && e.localName != "..");
    CHECK(e.localName != kManifestName);
    CHECK(!e.deviceName.empty());
    CHECK(e.size >= 0);
    CHECK(e.sha256.size() == 64);
    CHECK(devices.insert(e.deviceName).second);
    CHECK(locals.insert(e.localName).second);
  }
  const std::string again = FormatManifest(m);
  CHECK(Same(ParseManifest(again), m));
  CHECK(FormatManifest(ParseManifest(again)) == again);
  return 0;
}
