/*
 * Turns device names into file names of a backup folder and back. Going out, bytes unfit for a
 * file name become "%XX" and the text is then encoded for the file system. Coming back, the name
 * is decoded, escapes become bytes again and the result must pass the device-name test. The
 * functions share no state and may be called in any order.
 */
#include "archive/LocalNames.h"

#include <QFile>
#include <QString>
#include <QStringDecoder>

namespace q418::archive {

namespace {

constexpr std::size_t kNameField = 20;
constexpr std::size_t kExtField = 3;

// Escaping "%" itself keeps the way back unambiguous: "A%41.B" is stored as "A%2541.B" and so is
// not read back as "AA.B". A leading "." is escaped because IsPlainLocalName refuses such names.
bool NeedsEscape(unsigned char byte, bool first) {
  return byte == '/' || byte == '%' || byte < 0x20 || (byte >= 0x7F && byte < 0xA0) ||
         (first && byte == '.');
}

int HexValue(QChar c) {
  const auto u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  return -1;
}

}  // namespace

bool IsDeviceName(std::string_view deviceBytes) {
  const auto dot = deviceBytes.find('.');
  // The first dot's index is the length of the name part; later dots count toward the extension,
  // so "A.B.C" passes with three bytes after its first dot.
  if (dot == std::string_view::npos || dot == 0 || dot > kNameField) return false;
  return deviceBytes.size() - dot - 1 <= kExtField;
}

std::string LocalFileName(std::string_view deviceName) {
  QString text;
  for (std::size_t i = 0; i < deviceName.size(); ++i) {
    const auto byte = static_cast<unsigned char>(deviceName[i]);
    if (NeedsEscape(byte, i == 0)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      text += QChar('%');
      text += QChar(kHex[byte >> 4]);
      text += QChar(kHex[byte & 0xF]);
    } else {
      text += QChar(byte);
    }
  }
  return QFile::encodeName(text).toStdString();
}

std::optional<std::string> DeviceNameOfLocal(std::string_view localName) {
  if (!IsPlainLocalName(localName)) return std::nullopt;
  // File names are UTF-8 here; one that is not is taken as single bytes, as
  // a put takes it.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder is lazy: this assignment does the conversion, so hasError() means something only
  // after it.
  QString text = utf8(QByteArrayView(localName.data(), static_cast<qsizetype>(localName.size())));
  if (utf8.hasError()) {
    text = QString::fromLatin1(localName.data(), static_cast<qsizetype>(localName.size()));
  }
  std::string bytes;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text[i];
    if (ch == QChar('%') && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
      continue;
    }
    if (ch.unicode() > 0xFF) return std::nullopt;
    char c = static_cast<char>(ch.unicode());
    // Escaped bytes have skipped this step: "%61" stays "a", while a plain "a" becomes "A".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bytes += c;
  }
  if (!IsDeviceName(bytes)) return std::nullopt;
  return bytes;
}

bool IsPlainLocalName(std::string_view localName) {
  if (localName.empty() || localName.front() == '.') return false;
  return localName.find('/') == std::string_view::npos &&
         localName.find('\0') == std::string_view::npos;
}

}  // namespace q418::archive
