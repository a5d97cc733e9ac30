// Device names and the names of their files in a backup folder.
//
// A device name is the device's bytes, ISO 8859-1, "NAME.EXT" with at most
// three characters after its first ".". Its local name is the same
// characters in the file system's encoding, as a get names its file, except
// that a byte which cannot stand in a file name or should not (a "/", a
// control byte 0x00-0x1F, 0x7F-0x9F, a "%" and a "." at the start) is written
// "%XX" (two upper-case hex digits). The escape is reversible, so different
// device names never share a local name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q418::archive {

// The name the backup manifest goes by; it can never be a device file name
// (more than three characters after its first ".").
inline constexpr const char* kManifestName = "Q418-backup.manifest";

// True for "NAME.EXT": a first "." after 1 to 20 bytes and at most 3 bytes
// after it.
bool IsDeviceName(std::string_view deviceBytes);

// The local file name of a device name (see above).
std::string LocalFileName(std::string_view deviceName);

// The device name of a local file name that the manifest does not know, as a
// put would send it: "%XX" read back as its byte, the other characters as
// their ISO 8859-1 bytes with a to z upper-cased. None when the result is not
// a device name (the manifest, hidden files, names with characters outside
// ISO 8859-1, no "." ...), so such files are never taken for device files.
std::optional<std::string> DeviceNameOfLocal(std::string_view localName);

// True for a name that may be joined to the folder: not empty, no "/" and no
// NUL, not "." or "..", not hidden (a leading "."). Names read from a
// manifest must pass it.
bool IsPlainLocalName(std::string_view localName);

}  // namespace q418::archive
