// The settings file reader and writer on random files: every read of the
// keys the program uses agrees with a reference integer reader; a written key
// reads back after a reload; every line of the file that the write does not own
// is still there, in order, byte for byte (less the CR of a CR LF ending).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/IniFile.h"

using q418::platform::IniFile;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ini fuzzer: %s\n", what);
  std::abort();
}
#define CHECK(c)        \
  do {                  \
    if (!(c)) Fail(#c); \
  } while (0)

const std::string& FilePath() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/q418-fuzz-ini-" + std::to_string(getpid()) + ".ini";
  }();
  return path;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines as a line reader sees them: split at LF, no empty piece after a
// final LF, one CR dropped at the end of each line.
std::vector<std::string> Lines(const std::string& bytes, bool dropCr) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string::npos) nl = bytes.size();
    std::string line = bytes.substr(start, nl - start);
    if (dropCr && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal in the signed 32-bit range, or $ / 0x / 0X and a value that fits in
// 32 bits (taken as signed); surrounding blanks allowed.
std::optional<int> RefInteger(std::string_view t) {
  t = Trim(t);
  std::string_view digits;
  if (t.starts_with("$"))
    digits = t.substr(1);
  else if (t.starts_with("0x") || t.starts_with("0X"))
    digits = t.substr(2);
  else {
    bool neg = false;
    if (t.starts_with("-") || t.starts_with("+")) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    long long v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
      if (v > 3000000000LL) return std::nullopt;
    }
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int>(v);
  }
  if (digits.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

// The old lines must all be in the new file, in order; the new file may hold
// the entry in place of one old line of the key, or the entry plus the lines
// a new section needs ("[section]" and a blank separator).
void CheckKept(const std::vector<std::string>& before, const std::vector<std::string>& after,
               const std::string& entry, const std::string& header) {
  if (after.size() == before.size()) {
    int changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] == after[i]) continue;
      ++changed;
      CHECK(after[i] == entry);
    }
    CHECK(changed <= 1);
    return;
  }
  CHECK(after.size() > before.size() && after.size() <= before.size() + 3);
  std::size_t j = 0;
  for (const std::string& line : after) {
    if (j < before.size() && line == before[j]) {
      ++j;
      continue;
    }
    CHECK(line == entry || line == header || line.empty());
  }
  CHECK(j == before.size());
}

const char* const kSections[] = {"Serial", "User", "Fuzz", "serial"};
const char* const kKeys[] = {"com", "speed", "filter", "sort", "sup", "ftpto", "ftplog", "Key"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t pick = data[0];
  const auto value = static_cast<std::int32_t>(data[1] * 0x01010101u);  // 0, -1, 0x7F7F7F7F...
  const std::string file(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string& path = FilePath();
  WriteBytes(path, file);

  IniFile ini(path);
  for (const char* s : kSections) {
    for (const char* k : kKeys) {
      const auto raw = ini.ReadRaw(s, k);
      const int got = ini.ReadInteger(s, k, -77);
      const auto ref = raw ? RefInteger(*raw) : std::nullopt;
      CHECK(got == ref.value_or(-77));
      if (raw) CHECK(IniFile::ParseInteger(*raw) == RefInteger(*raw));
      CHECK(ini.ReadBool(s, k, true) == (ref ? *ref != 0 : true));
      CHECK(ini.ReadString(s, k, "def") == raw.value_or("def"));
    }
    for (const auto& [k, v] : ini.ReadSection(s)) CHECK(ini.ReadRaw(s, k).has_value());
  }

  const std::string section = kSections[pick % 4];
  const std::string key = kKeys[(pick / 4) % 8];
  const auto before = Lines(ReadBytes(path), true);
  ini.WriteInteger(section, key, value);
  const auto after = Lines(ReadBytes(path), false);
  CheckKept(before, after, key + "=" + std::to_string(value), "[" + section + "]");

  IniFile again(path);
  CHECK(again.ReadInteger(section, key, value ^ 1) == value);
  CHECK(again.ReadRaw(section, key) == std::to_string(value));
  // A second key written beside it leaves the first one readable.
  const std::string other = key == "Key" ? "com" : "Key";
  again.WriteString(section, other, "v a l");
  IniFile third(path);
  CHECK(third.ReadInteger(section, key, value ^ 1) == value);
  CHECK(third.ReadString(section, other, "") == "v a l");
  return 0;
}
