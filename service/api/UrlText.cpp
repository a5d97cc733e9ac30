/*
 * Turns the escaped text of a URL into plain bytes. PercentDecoded is the common step:
 * QueryParameters applies it to each key and value after splitting, DeviceNameOfSegment to the
 * whole segment before it settles the character set and checks the name. A failure gives nullopt
 * and never a partial result.
 */
#include "service/api/UrlText.h"

#include <QString>
#include <QStringDecoder>

#include "archive/LocalNames.h"
#include "link/ComQ418.h"

namespace q418::service::api {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 is 2 and the size is 2, so it is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> QueryParameters(std::string_view query) {
  std::map<std::string, std::string> params;
  std::size_t start = 0;
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string raw(pair.substr(0, eq));
    std::string rawValue(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // Plus signs become spaces before decoding, so an escaped plus, "%2B", stays a plus.
    for (auto* s : {&raw, &rawValue})
      for (char& c : *s)
        if (c == '+') c = ' ';
    const auto key = PercentDecoded(raw);
    const auto value = PercentDecoded(rawValue);
    // Duplicates are found on the decoded keys: "a=1&%61=2" gives the key "a" twice and is
    // refused.
    if (!key || !value || key->empty() || !params.emplace(*key, *value).second) return std::nullopt;
  }
  return params;
}

std::optional<std::string> DeviceNameOfSegment(std::string_view segment, NameUse use) {
  const auto bytes = PercentDecoded(segment);
  if (!bytes) return std::nullopt;
  // UTF-8 whose characters all lie in ISO 8859-1 is taken as those
  // characters; anything else as the bytes themselves.
  std::string name = *bytes;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The byte C9 before a "." is no valid UTF-8, so "CAF%C9.Q4I" keeps its bytes; "CAF%C3%89.Q4I"
  // decodes to U+00C9 and becomes the same single byte.
  const QString text = utf8(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
  if (!utf8.hasError()) {
    std::string latin;
    bool fits = true;
    for (const QChar ch : text) {
      if (ch.unicode() > 0xFF) {
        fits = false;
        break;
      }
      latin += static_cast<char>(ch.unicode());
    }
    if (!fits) return std::nullopt;
    name = latin;
  }
  if (!archive::IsDeviceName(name) || !link::TComQ418::IsSafeDeviceName(name)) return std::nullopt;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative, and the range test below would miss
    // them.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x7F && b < 0xA0) return std::nullopt;
    if (use == NameUse::Send && c >= 'a' && c <= 'z') return std::nullopt;
  }
  return name;
}

}  // namespace q418::service::api
