// How a record's files read as one line of text, the same in the
// spreadsheet view and in `q418d audit`.
#pragma once

#include <string>
#include <vector>

#include "service/audit/AuditTrail.h"

namespace q418::service::audit {

// "NAME (SIZE bytes, sha256 HEX)" for each file, joined by "; "; the
// parenthesis holds only what is known, and is left out when nothing is.
std::string FilesText(const std::vector<AuditFile>& files);

}  // namespace q418::service::audit
