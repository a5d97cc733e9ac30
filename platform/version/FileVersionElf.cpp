// ELF reader for the version stamp: walks the section header table of the
// file, finds ".q418version" by name through the section name string table
// and checks the stamp's magic. Only files in the host's own class and byte
// order are read; anything malformed counts as "no stamp".
#include <elf.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/version/FileVersion.h"
#include "platform/version/VersionStamp.h"

namespace q418::version {
namespace {

bool ReadAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount()) == size;
}

template <typename Ehdr, typename Shdr>
std::optional<FileVersion> FindStamp(std::ifstream& in) {
  Ehdr eh{};
  if (!ReadAt(in, 0, &eh, sizeof eh) || eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr))
    return std::nullopt;

  auto section = [&](std::uint64_t index) -> std::optional<Shdr> {
    Shdr sh{};
    if (!ReadAt(in, eh.e_shoff + index * sizeof(Shdr), &sh, sizeof sh)) return std::nullopt;
    return sh;
  };

  // Large tables keep their real count and string-table index in section 0.
  std::uint64_t count = eh.e_shnum;
  std::uint64_t namesIndex = eh.e_shstrndx;
  if (count == 0 || namesIndex == SHN_XINDEX) {
    const auto first = section(0);
    if (!first) return std::nullopt;
    if (count == 0) count = first->sh_size;
    if (namesIndex == SHN_XINDEX) namesIndex = first->sh_link;
  }
  if (namesIndex >= count) return std::nullopt;
  const auto names = section(namesIndex);
  if (!names || names->sh_type != SHT_STRTAB) return std::nullopt;

  const std::string_view wanted = kVersionSectionName;
  std::vector<char> name(wanted.size() + 1);
  for (std::uint64_t i = 1; i < count; ++i) {
    const auto sh = section(i);
    if (!sh) return std::nullopt;
    if (sh->sh_name + name.size() > names->sh_size) continue;
    if (!ReadAt(in, names->sh_offset + sh->sh_name, name.data(), name.size())) continue;
    if (std::string_view(name.data(), name.size()) !=
        std::string_view(wanted.data(), wanted.size() + 1))
      continue;
    if (sh->sh_type == SHT_NOBITS || sh->sh_size < sizeof(VersionStamp)) return std::nullopt;
    VersionStamp stamp{};
    if (!ReadAt(in, sh->sh_offset, &stamp, sizeof stamp) || stamp.magic != kVersionMagic)
      return std::nullopt;
    return stamp.fileVersion;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileVersion> ReadFileVersion(const std::string& exePath) {
  std::ifstream in(exePath, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char ident[EI_NIDENT] = {};
  if (!ReadAt(in, 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  const int hostData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != hostData) return std::nullopt;
  switch (ident[EI_CLASS]) {
    case ELFCLASS64:
      return FindStamp<Elf64_Ehdr, Elf64_Shdr>(in);
    case ELFCLASS32:
      return FindStamp<Elf32_Ehdr, Elf32_Shdr>(in);
    default:
      return std::nullopt;
  }
}

std::string OwnExecutablePath() {
  // The kernel's link to the running image; reading through it works even
  // when the file was renamed after start.
  return "/proc/self/exe";
}

}  // namespace q418::version
