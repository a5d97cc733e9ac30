// GET /api/v1/audit (JSON, newest first, paged by "next") and
// /api/v1/audit.csv (the same records for a spreadsheet), filtered by
// machine, user, act and time.
#pragma once

#include <map>
#include <string>

#include "service/audit/AuditTrail.h"
#include "service/http/HttpTypes.h"

namespace q418::service::api {

http::Response AuditAnswer(const audit::AuditTrail& trail, const std::map<std::string, std::string>& query, bool csv);

}  // namespace q418::service::api
