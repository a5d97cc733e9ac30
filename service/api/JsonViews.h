// The API's JSON forms of the pool's states. Device texts (names, content
// column, version) are ISO 8859-1 bytes: they leave as JSON strings, never
// as markup.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <string>

#include "service/machines/MachinePool.h"

namespace q418::service::api {

QString DeviceText(const std::string& bytes);
// "same", "changed", "only-on-device", "only-in-folder", "failed"
const char* RowStatusName(archive::CompareRow::Status status);

QJsonObject MachineJson(const machines::MachineStatus& machine);
QJsonObject JobJson(const machines::JobStatus& job);
QJsonObject ProgressJson(const archive::JobProgress& progress);
QJsonArray ListingJson(const std::vector<machines::ListedFile>& listing);

// Compact UTF-8 text of a JSON value.
std::string Text(const QJsonObject& object);
std::string Text(const QJsonArray& array);

}  // namespace q418::service::api
