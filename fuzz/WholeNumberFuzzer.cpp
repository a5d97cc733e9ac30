// TComQ418::ParseWholeNumber against a reference written from the rules of the
// numeric answers: leading spaces (0x20) only; then either an optional sign and
// decimal digits within the signed 32-bit range, or one of the prefixes $ x X
// 0x 0X (no sign) and at most eight significant hexadecimal digits taken as a
// signed 32-bit number; nothing after. Also round trips: every value written in
// each accepted form reads back, and the same texts with a trailing character,
// a tab before them or a sign before a prefix are refused.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "link/ComQ418.h"

using q418::link::TComQ418;

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "whole-number fuzzer: %s for \"", what);
  for (unsigned char c : text) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
  std::fprintf(stderr, "\"\n");
  std::abort();
}

bool IsDec(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits with their leading zeros removed ("" for zero).
std::string_view Significant(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

std::optional<std::int32_t> Reference(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  t = t.substr(i);

  std::size_t prefix = 0;
  if (t.starts_with("0x") || t.starts_with("0X"))
    prefix = 2;
  else if (t.starts_with("$") || t.starts_with("x") || t.starts_with("X"))
    prefix = 1;
  if (prefix > 0) {
    const std::string_view digits = t.substr(prefix);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
      if (!IsHex(c)) return std::nullopt;
    const std::string_view sig = Significant(digits);
    if (sig.size() > 8) return std::nullopt;
    const std::uint32_t u =
        sig.empty()
            ? 0u
            : static_cast<std::uint32_t>(std::strtoul(std::string(sig).c_str(), nullptr, 16));
    std::int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!IsDec(c)) return std::nullopt;
  const std::string_view sig = Significant(t);
  // Compare magnitudes as digit strings: no arithmetic that could overflow.
  const std::string_view limit = negative ? "2147483648" : "2147483647";
  if (sig.size() > limit.size() || (sig.size() == limit.size() && sig > limit)) return std::nullopt;
  const long long magnitude = sig.empty() ? 0 : std::stoll(std::string(sig));
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

void Expect(std::string_view text, std::optional<std::int32_t> want) {
  const auto got = TComQ418::ParseWholeNumber(text);
  if (got != want) Fail(want ? "value expected" : "refusal expected", text);
}

void RoundTrip(std::int32_t v, unsigned spaces) {
  const std::string lead(spaces, ' ');
  char buf[64];
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  std::snprintf(buf, sizeof buf, "%" PRId32, v);
  const std::string dec = buf;
  std::snprintf(buf, sizeof buf, "%" PRIX32, u);
  const std::string hexUpper = buf;
  std::snprintf(buf, sizeof buf, "%08" PRIx32, u);
  const std::string hexLower8 = buf;

  const std::string good[] = {
      lead + dec,
      lead + "$" + hexUpper,
      lead + "x" + hexLower8,
      lead + "X" + hexUpper,
      lead + "0x" + hexUpper,
      lead + "0X" + hexLower8,
      lead + "$000" + hexUpper,
  };
  for (const std::string& g : good) {
    Expect(g, v);
    Expect(g + " ", std::nullopt);
    Expect(g + "\r", std::nullopt);
    Expect("\t" + g, std::nullopt);
  }
  if (v >= 0) Expect(lead + "+" + dec, v);
  Expect(lead + "-$" + hexUpper, std::nullopt);
  Expect(lead + "+0x" + hexUpper, std::nullopt);
  Expect(lead + "$1" + hexLower8, std::nullopt);  // nine significant digits
  if (v == INT32_MAX) Expect(lead + "2147483648", std::nullopt);
  if (v == INT32_MIN) Expect(lead + "-2147483649", std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = TComQ418::ParseWholeNumber(text);
  const auto want = Reference(text);
  if (got != want) Fail(want ? "reference accepts" : "reference refuses", text);
  if (got) RoundTrip(*got, 0);
  if (size >= 5) {
    std::int32_t v;
    std::memcpy(&v, data, sizeof v);
    RoundTrip(v, data[4] % 4);
  }
  return 0;
}
