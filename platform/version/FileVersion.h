// Reads the file version stamp back from an executable file.
//
// ReadFileVersion looks for the ".q418version" section of the file and returns
// its four numbers; nullopt when the file cannot be read, is not an executable
// of this platform's format, has no such section or the section does not hold
// a valid stamp. The platform's reader lives in one file per executable
// format (FileVersionElf.cpp here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace q418::version {

using FileVersion = std::array<std::uint16_t, 4>;

std::optional<FileVersion> ReadFileVersion(const std::string& exePath);

// Full path of the running executable.
std::string OwnExecutablePath();

// "a.b.c.d", each part in decimal without leading zeros.
std::string FormatFileVersion(const FileVersion& v);

// The version text of an executable: FormatFileVersion of its stamp, or
// "undef" when it carries none.
std::string GetVersionText(const std::string& exePath);
std::string GetVersionText();  // of the running executable

}  // namespace q418::version
