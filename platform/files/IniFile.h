// A small INI reader and writer that keeps what it does not own: other
// sections, other keys, their order, comments and blank lines survive a write.
// Reading never fails (a missing or unreadable file is an empty one); writing
// reports the first key that cannot be written with "Impossible d'écrire dans <path>".
// No Qt: the port map, the command-line tool and the window all use it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace q418::platform {

class EIniWrite : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  explicit IniFile(std::string path);  // loads the file if it exists

  const std::string& Path() const { return path_; }

  // Section and key names match regardless of letter case, as on the
  // original platform's INI files.
  std::optional<std::string> ReadRaw(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // Decimal, or hexadecimal with "0x", "0X" or "$"; anything else gives def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // Read as an integer (default 1 / 0); true when not 0.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Keys of a section in file order (values trimmed of surrounding blanks).
  std::vector<std::pair<std::string, std::string>> ReadSection(std::string_view section) const;

  // Each write goes to the file at once (read-modify-write), replacing the old
  // value in place or adding the key (and its section) at the end; throws
  // EIniWrite when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, const std::string& value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" / "0"

  // Parses a whole number as ReadInteger does; nullopt when it is not one.
  static std::optional<int> ParseInteger(std::string_view text);

 private:
  void Reload();
  void Store() const;  // throws EIniWrite

  std::string path_;
  std::vector<std::string> lines_;
};

}  // namespace q418::platform
