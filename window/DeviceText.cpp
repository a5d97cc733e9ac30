/*
 * Decodes a whole message in one pass as UTF-8, and decodes it again through FromDevice when the
 * decoder reports an error.
 */
#include "window/DeviceText.h"

#include <QStringDecoder>

namespace q418::window {

QString MessageText(const std::string& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion to QString runs the decoder, so hasError is asked only afterwards.
  const QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return utf8.hasError() ? FromDevice(bytes) : text;
}

}  // namespace q418::window
