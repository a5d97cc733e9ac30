/*
 * Renders the service's machine, job, progress and listing structures as JSON for its clients.
 * JobJson and MachineJson build whole objects from the smaller helpers, and Text turns the result
 * into compact UTF-8. Values that are unknown or don't apply mostly appear as null, so the keys
 * stay the same from one object to the next. Text from the controller goes through DeviceText,
 * while the service's own strings are read as UTF-8.
 */
#include "service/api/JsonViews.h"

#include <QJsonDocument>

namespace q418::service::api {

using machines::JobStatus;
using machines::MachineStatus;

namespace {

// These words are part of the JSON that clients read, so renaming one changes the interface. The
// switch has no default, which lets a compiler warn about a kind added later; the last return
// catches values outside the enum.
const char* OutcomeName(archive::FileOutcome::Kind kind) {
  using K = archive::FileOutcome::Kind;
  switch (kind) {
    case K::Added: return "added";
    case K::Changed: return "changed";
    case K::Unchanged: return "unchanged";
    case K::Removed: return "removed";
    case K::Sent: return "sent";
    case K::Deleted: return "deleted";
    case K::Failed: return "failed";
    case K::Cancelled: return "cancelled";
  }
  return "failed";
}

// Tells unknown from zero: an empty optional gives null, a held 0 gives 0. The double is exact up
// to 2^53.
QJsonValue Optional(const std::optional<std::int64_t>& v) {
  return v ? QJsonValue(static_cast<double>(*v)) : QJsonValue();
}

// Gives null when no such job is on record.
QJsonValue LastJobJson(const std::optional<machines::LastJob>& last) {
  if (!last) return QJsonValue();
  QJsonObject o{{"time", QString::fromStdString(last->time)},
                {"result", QString::fromStdString(last->result)}};
  // Unlike the null fields elsewhere, commit and differences are left out altogether when absent,
  // so a reader must test for the key.
  if (last->commit) o["commit"] = QString::fromStdString(*last->commit);
  if (last->differences) o["differences"] = static_cast<double>(*last->differences);
  return o;
}

}  // namespace

const char* RowStatusName(archive::CompareRow::Status status) {
  using S = archive::CompareRow::Status;
  switch (status) {
    case S::Same: return "same";
    case S::Changed: return "changed";
    case S::OnlyOnDevice: return "only-on-device";
    case S::OnlyInFolder: return "only-in-folder";
    case S::Failed: return "failed";
  }
  return "failed";
}

// Latin-1 maps each byte to the character of the same number, so no byte is invalid or lost: 0xE4
// becomes U+00E4. Reading such bytes as UTF-8 could replace them.
QString DeviceText(const std::string& bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The sizes and the file count stay null until they are known, so a client can tell a controller
// with 0 files from one not yet read.
QJsonObject MachineJson(const MachineStatus& m) {
  QJsonObject o{{"name", QString::fromStdString(m.name)},
                {"port", QString::fromStdString(m.port)},
                {"state", machines::MachineStateName(m.state)},
                {"reason", m.reason.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(m.reason))},
                {"version", m.version.empty() ? QJsonValue() : QJsonValue(DeviceText(m.version))},
                {"memorySizeKb", Optional(m.memorySizeKb)},
                {"memoryFreeKb", Optional(m.memoryFreeKb)},
                {"files", m.files ? QJsonValue(static_cast<double>(*m.files)) : QJsonValue()},
                {"currentJob", m.currentJob ? QJsonValue(QString::fromStdString(*m.currentJob)) : QJsonValue()},
                {"lastBackup", LastJobJson(m.lastBackup)},
                {"lastCompare", LastJobJson(m.lastCompare)}};
  return o;
}

// The totals, the speed and the time left can each be null, so a client must not divide by
// fileBytes or jobBytes unchecked. jobBytesEstimated tells whether the job's total is a guess, and
// is sent even when that total is null.
QJsonObject ProgressJson(const archive::JobProgress& p) {
  return QJsonObject{
      {"fileIndex", static_cast<double>(p.fileIndex)},
      {"fileCount", static_cast<double>(p.fileCount)},
      {"file", DeviceText(p.deviceName)},
      {"fileBytesDone", static_cast<double>(p.fileBytesDone)},
      {"fileBytes", Optional(p.fileBytes.bytes)},
      {"jobBytesDone", static_cast<double>(p.jobBytesDone)},
      {"jobBytes", Optional(p.jobBytes.bytes)},
      {"jobBytesEstimated", p.jobBytes.estimate},
      {"bytesPerSecond", p.bytesPerSecond ? QJsonValue(*p.bytesPerSecond) : QJsonValue()},
      {"secondsLeft", p.timeLeft ? QJsonValue(static_cast<double>(p.timeLeft->count())) : QJsonValue()},
  };
}

QJsonArray ListingJson(const std::vector<machines::ListedFile>& listing) {
  QJsonArray files;
  for (const auto& f : listing) {
    // Splits at the first dot, so "A.B.C" has the extension "B.C" and a name without a dot has an
    // empty one. The name itself is sent whole.
    const auto dot = f.deviceName.find('.');
    files.append(QJsonObject{{"name", DeviceText(f.deviceName)},
                             {"ext", DeviceText(dot == std::string::npos ? "" : f.deviceName.substr(dot + 1))},
                             {"content", DeviceText(f.content)},
                             {"size", QJsonValue()}});
  }
  return files;
}

// Gives the complete state of a job at any stage, so a client can replace what it held instead of
// merging. Files, rows and warnings are empty arrays when there are none, never null, while times
// not yet reached are null.
QJsonObject JobJson(const JobStatus& j) {
  QJsonArray files;
  for (const auto& f : j.files) {
    files.append(QJsonObject{{"name", DeviceText(f.deviceName)},
                             {"localName", QString::fromStdString(f.localName)},
                             {"outcome", OutcomeName(f.kind)},
                             {"bytes", Optional(f.bytes)},
                             {"message", QString::fromStdString(f.message)},
                             {"code", f.linkCode}});
  }
  QJsonArray rows;
  // The diff quotes file contents, so it is decoded byte by byte like the device names. An empty
  // diff becomes null.
  for (const auto& r : j.rows) {
    rows.append(QJsonObject{{"name", DeviceText(r.deviceName)},
                            {"localName", QString::fromStdString(r.localName)},
                            {"status", RowStatusName(r.status)},
                            {"deviceBytes", Optional(r.deviceBytes)},
                            {"folderBytes", Optional(r.folderBytes)},
                            {"diff", r.unifiedDiff.empty() ? QJsonValue() : QJsonValue(DeviceText(r.unifiedDiff))},
                            {"message", QString::fromStdString(r.message)},
                            {"code", r.linkCode}});
  }
  QJsonArray warnings;
  for (const auto& w : j.warnings) warnings.append(QString::fromStdString(w));
  QJsonObject o{{"id", QString::fromStdString(j.id)},
                {"kind", machines::JobKindName(j.kind)},
                {"machine", QString::fromStdString(j.machine)},
                {"name", j.deviceName.empty() ? QJsonValue() : QJsonValue(DeviceText(j.deviceName))},
                {"state", machines::JobStateName(j.state)},
                {"queuedAt", QString::fromStdString(j.queuedAt)},
                {"startedAt", j.startedAt.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(j.startedAt))},
                {"endedAt", j.endedAt.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(j.endedAt))},
                {"progress", ProgressJson(j.progress)},
                {"files", files},
                {"rows", rows},
                {"commit", j.commit ? QJsonValue(QString::fromStdString(*j.commit)) : QJsonValue()},
                {"commitMessage", j.commitMessage.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(j.commitMessage))},
                {"warnings", warnings}};
  // Only a failed job carries an error object; in other states the key is null, even if the job
  // holds an error text.
  if (j.state == machines::JobState::Failed) {
    o["error"] = QJsonObject{{"code", j.errorCode}, {"message", QString::fromStdString(j.error)}};
  } else {
    o["error"] = QJsonValue();
  }
  return o;
}

// Compact form keeps the message on one line, as line breaks inside strings are escaped.
std::string Text(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string Text(const QJsonArray& array) {
  return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace q418::service::api
