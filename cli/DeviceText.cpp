/*
 * Converts text between the device's bytes, the locale's encoding and the file system's, with
 * QString as the step between them. Both Shown functions test each character and hand the controls
 * to AppendEscaped, while LocalNameFor builds a name for the file system and escapes nothing. No
 * state is kept between calls.
 */
#include "cli/DeviceText.h"

#include "link/ErrorLine.h"

#include <QFile>
#include <QString>
#include <cstdio>

namespace q418::cli {

namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
  // Room for four characters and the terminating null: byte 0x1B becomes \x1b.
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", byte);
  out += hex;
}

}  // namespace

std::string ShownDeviceText(std::string_view bytes) {
  QString shown;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) {
      std::string escaped;
      AppendEscaped(escaped, byte);
      shown += QString::fromLatin1(escaped);
    } else {
      // An ISO 8859-1 byte equals its Unicode code point, so 0xE9 becomes U+00E9 without a table.
      shown += QChar(byte);
    }
  }
  return shown.toLocal8Bit().toStdString();
}

std::string ShownLocalText(std::string_view text) {
  const QString characters =
      QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
  QString shown;
  for (const QChar ch : characters) {
    const auto u = ch.unicode();
    if (u < 0x20 || (u >= 0x7F && u < 0xA0)) {
      std::string escaped;
      AppendEscaped(escaped, static_cast<unsigned char>(u));
      shown += QString::fromLatin1(escaped);
    } else {
      shown += ch;
    }
  }
  return shown.toLocal8Bit().toStdString();
}

std::string Printable(std::string_view text) { return link::Printable(text); }

std::optional<std::string> DeviceNameFromArgument(std::string_view argument) {
  const QString text = QString::fromLocal8Bit(argument.data(), static_cast<qsizetype>(argument.size()));
  std::string bytes;
  for (const QChar ch : text) {
    // One such character refuses the whole name: U+00E9 passes as byte 0xE9, U+20AC gives nullopt.
    if (ch.unicode() > 0xFF) return std::nullopt;
    bytes += static_cast<char>(ch.unicode());
  }
  return bytes;
}

std::string LocalNameFor(std::string_view deviceName) {
  const QString text =
      QString::fromLatin1(deviceName.data(), static_cast<qsizetype>(deviceName.size()));
  return QFile::encodeName(text).toStdString();
}

}  // namespace q418::cli
