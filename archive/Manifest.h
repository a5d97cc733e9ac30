// The manifest of a backup folder: what the last backup fetched and checked.
// Read back from a folder that people and other tools may edit, so the reader
// trusts nothing in it: it rejects a damaged file with ManifestError naming
// the line, and every local name must be the one the backup gives its
// device name (so an entry can never claim another file of the folder).
// The format is documented at the reader/writer (Manifest.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace q418::archive {

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ManifestEntry {
  std::string deviceName;  // the bytes the device listed (ISO 8859-1)
  std::string localName;   // the file in the folder
  std::int64_t size = 0;
  std::string sha256;      // 64 lower-case hex digits
  std::string content;     // the listing's content text (device bytes)
  // False for a file whose fetch failed in this backup: the folder keeps the
  // previous backup's version, described by this entry, unchecked this time.
  bool verified = true;

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::string version;  // the device's VER answer
  std::int64_t memorySizeKb = 0;
  std::int64_t memoryFreeKb = 0;
  std::string port;
  std::string machine;  // the machine name, or empty
  std::string date;     // ISO 8601, UTC, e.g. 2026-12-16T10:45:00Z
  std::vector<ManifestEntry> files;  // in the device's listing order

  const ManifestEntry* FindDevice(std::string_view deviceName) const;
  const ManifestEntry* FindLocal(std::string_view localName) const;
};

// Text of a manifest. Throws ManifestError for an entry that could not be
// read back (a name that is not plain, a duplicate).
std::string FormatManifest(const Manifest& manifest);
// Throws ManifestError with "line N: reason" for anything damaged.
Manifest ParseManifest(std::string_view text);

// The folder's manifest, or nullopt when there is none. Throws ManifestError
// (the file's path and what is wrong) for a damaged or unreadable one.
std::optional<Manifest> ReadManifest(const std::string& folder);
// Now, in the manifest's date form (ISO 8601, UTC): 2026-12-16T10:45:00Z.
std::string UtcNow();

// Replaces the folder's manifest in one step (never a half-written one).
// Throws std::system_error.
void WriteManifest(const std::string& folder, const Manifest& manifest);

}  // namespace q418::archive
