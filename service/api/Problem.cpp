/*
 * Builds the API's error answers and the header that names a download. Both Problem overloads
 * start from the same four members, add their own and leave the rest to Answer, so the HTTP status
 * and the "status" in the body agree. ContentDisposition stands apart and gives one name in two
 * forms.
 */
#include "service/api/Problem.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace q418::service::api {

namespace {

QJsonObject ProblemObject(int status, const std::string& title, const std::string& detail) {
  return QJsonObject{{"type", "about:blank"},
                {"title", QString::fromStdString(title)},
                {"status", status},
                {"detail", QString::fromUtf8(detail.data(), static_cast<qsizetype>(detail.size()))}};
}

http::Response Answer(int status, const QJsonObject& o) {
  http::Response r;
  r.status = status;
  r.contentType = "application/problem+json";
  r.body = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
  return r;
}

}  // namespace

http::Response Problem(int status, const std::string& title, const std::string& detail, int code) {
  QJsonObject o = ProblemObject(status, title, detail);
  // A negative code, the default, leaves the member out; 0 is written.
  if (code >= 0) o["code"] = code;
  return Answer(status, o);
}

http::Response Problem(int status, const std::string& title, const std::string& detail,
                       const std::vector<std::pair<std::string, std::string>>& members) {
  QJsonObject o = ProblemObject(status, title, detail);
  // Added last, so a member named like a standard one, such as "detail", would replace it.
  for (const auto& [name, value] : members) o[QString::fromStdString(name)] = QString::fromStdString(value);
  return Answer(status, o);
}

std::string ContentDisposition(const std::string& deviceName) {
  // The plain form keeps printable ASCII only; the extended form carries the
  // name's characters exactly.
  std::string plain, extended;
  const QByteArray utf8 = QString::fromLatin1(deviceName.data(), static_cast<qsizetype>(deviceName.size())).toUtf8();
  for (const char c : deviceName) {
    const auto b = static_cast<unsigned char>(c);
    // A quote or backslash would end or escape the quoted string, and CR or LF would break the
    // header line, so each becomes an underscore.
    plain += (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') ? c : '_';
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '.' || c == '-' || c == '_') {
      extended += c;
    } else {
      extended += '%';
      // The byte is unsigned, so both halves stay within the 16 digits: 0xC3 gives "%C3".
      extended += kHex[b >> 4];
      extended += kHex[b & 0xF];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + extended;
}

}  // namespace q418::service::api
