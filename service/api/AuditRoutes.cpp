/*
 * Turns the query parameters of an audit request into a filter, runs it on the trail and renders
 * the records as JSON or CSV. A bad or unknown parameter ends the request with a 400 before the
 * trail is read. Both formats share the filter and the page limit, but just the JSON answer tells
 * where the next page starts.
 */
#include "service/api/AuditRoutes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service/api/Problem.h"

namespace q418::service::api {

namespace {

// The 400 text for limit spells this number out, so change both together.
constexpr std::size_t kMostPerPage = 500;

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QJsonValue TextOrNull(const std::string& s) { return s.empty() ? QJsonValue() : QJsonValue(Utf8(s)); }

// Ids and sizes go out as doubles, exact up to 2^53. A file of 0 bytes keeps its 0; null means the
// record holds no size.
QJsonObject RecordJson(const audit::AuditRecord& r) {
  QJsonArray files;
  for (const auto& f : r.files)
    files.append(QJsonObject{{"name", Utf8(f.name)},
                             {"size", f.size ? QJsonValue(static_cast<double>(*f.size)) : QJsonValue()},
                             {"sha256", TextOrNull(f.sha256)}});
  return QJsonObject{{"id", static_cast<double>(r.id)}, {"time", Utf8(r.time)},
                     {"user", Utf8(r.user)},           {"address", Utf8(r.address)},
                     {"machine", TextOrNull(r.machine)}, {"act", Utf8(r.act)},
                     {"subject", TextOrNull(r.subject)},
                     {"files", files},                 {"commit", TextOrNull(r.commit)},
                     {"result", Utf8(r.result)},       {"error", TextOrNull(r.error)}};
}

// Takes digits only, at most the given count. Signs, blanks and empty text fail, so the
// conversions that follow never throw on them or stop halfway, as they would at "12x".
bool IsNumber(const std::string& s, std::size_t most) {
  return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

http::Response AuditAnswer(const audit::AuditTrail& trail, const std::map<std::string, std::string>& query, bool csv) {
  audit::AuditQuery q;
  for (const auto& [key, value] : query) {
    if (key == "machine") q.machine = value;
    else if (key == "user") q.user = value;
    else if (key == "act") q.act = value;
    else if (key == "since") q.since = value;
    else if (key == "until") q.until = value;
    else if (key == "before") {
      // Eighteen digits always fit a signed 64-bit integer; nineteen may not.
      if (!IsNumber(value, 18)) return Problem(400, "Bad query", "before is a record's id");
      q.before = std::stoll(value);
    } else if (key == "limit") {
      if (!IsNumber(value, 4) || std::stoul(value) == 0 || std::stoul(value) > kMostPerPage)
        return Problem(400, "Bad query", "limit is 1 to 500");
      q.limit = std::stoul(value);
    } else {
      return Problem(400, "Bad query", "unknown parameter " + key +
                                           " (machine, user, act, since, until, before, limit)");
    }
  }
  // One more than asked tells whether there is a next page.
  const std::size_t asked = q.limit;
  q.limit = asked + 1;
  std::vector<audit::AuditRecord> records;
  try {
    records = trail.Query(q);
  } catch (const std::exception& e) {
    return Problem(500, "Audit trail unreadable", e.what());
  }
  const bool more = records.size() > asked;
  // With limit=2 and records 9, 8 and 7 found, 7 is dropped and next becomes 8, which the client
  // sends back as before.
  if (more) records.resize(asked);
  http::Response r;
  if (csv) {
    r.contentType = "text/csv; charset=utf-8";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"q418-audit.csv\"");
    r.body = audit::CsvHeader();
    for (const auto& rec : records) r.body += audit::CsvLine(rec);
    return r;
  }
  QJsonArray list;
  for (const auto& rec : records) list.append(RecordJson(rec));
  r.body = QJsonDocument(QJsonObject{{"records", list},
                                     {"next", more ? QJsonValue(static_cast<double>(records.back().id)) : QJsonValue()}})
               .toJson(QJsonDocument::Compact)
               .toStdString();
  return r;
}

}  // namespace q418::service::api
