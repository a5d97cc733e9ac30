// What the service reads from request URLs itself: percent-escapes, query
// strings and device names in path segments. Whatever the bytes, a name
// that comes out is one the controller can hold, and decoding agrees with a
// plain reference decoder.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "archive/LocalNames.h"
#include "link/ComQ418.h"
#include "service/api/UrlText.h"

namespace {

std::optional<std::string> ReferenceDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace q418::service::api;
  if (PercentDecoded(text) != ReferenceDecode(text)) std::abort();
  (void)QueryParameters(text);
  for (const NameUse use : {NameUse::Read, NameUse::Send}) {
    const auto name = DeviceNameOfSegment(text, use);
    if (!name) continue;
    if (!q418::archive::IsDeviceName(*name) || !q418::link::TComQ418::IsSafeDeviceName(*name)) std::abort();
    if (use == NameUse::Send && name->find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
      std::abort();
  }
  return 0;
}
