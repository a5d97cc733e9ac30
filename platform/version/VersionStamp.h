// The file version that the build writes into the executable.
//
// The build compiles one generated object (VersionStamp.cpp.in) into the
// Q418File executable; it holds a VersionStamp in the ELF section
// ".q418version". The About box reads it back from the executable file, so
// the version shown always agrees with the file, and an executable built
// without the stamp shows "undef".
#pragma once

#include <array>
#include <cstdint>

namespace q418::version {

inline constexpr char kVersionSectionName[] = ".q418version";
inline constexpr std::array<char, 8> kVersionMagic = {'Q', '4', '1', '8', 'V', 'E', 'R', '1'};

// Layout of the section's contents, in the executable's own byte order.
struct VersionStamp {
  std::array<char, 8> magic;
  std::array<std::uint16_t, 4> fileVersion;  // a.b.c.d
};
static_assert(sizeof(VersionStamp) == 16);

}  // namespace q418::version
