// The Q418's text is one byte per character, ISO 8859-1: every byte shows as
// its own character and a name shown goes back to the device byte for byte.
// Messages mix such text with local paths (UTF-8), so they are read as UTF-8
// when they are valid UTF-8 and as ISO 8859-1 otherwise.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

namespace q418::window {

inline QString FromDevice(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString MessageText(const std::string& bytes);

}  // namespace q418::window
