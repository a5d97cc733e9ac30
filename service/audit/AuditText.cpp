/*
 * Joins a record's files into one line, in their stored order.
 */
#include "service/audit/AuditText.h"

namespace q418::service::audit {

std::string FilesText(const std::vector<AuditFile>& files) {
  std::string text;
  for (const AuditFile& f : files) {
    if (!text.empty()) text += "; ";
    text += f.name;
    std::string details;
    if (f.size) details = std::to_string(*f.size) + " bytes";
    // Size 12 and hash ab give "12 bytes, sha256 ab"; without a size the comma goes too.
    if (!f.sha256.empty())
      details += (details.empty() ? "" : ", ") + std::string("sha256 ") + f.sha256;
    if (!details.empty()) text += " (" + details + ")";
  }
  return text;
}

}  // namespace q418::service::audit
