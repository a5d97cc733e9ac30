// Digit-level pieces shared by the number readers of the settings file and of
// the device's answers. Each reader keeps its own rules for blanks and
// prefixes; these only turn the digits into a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace q418::platform {

// 0..15 for a hexadecimal digit, -1 otherwise.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional '-' or '+' and one or more decimal digits, nothing else, in the
// signed 32-bit range; nullopt otherwise.
constexpr std::optional<std::int32_t> ParseSignedDecimal32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace q418::platform
