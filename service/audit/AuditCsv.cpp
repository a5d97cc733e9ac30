// The records as CSV (RFC 4180) for a spreadsheet. Names and errors come
// from devices and clients, so a cell must never be taken for a formula.
#include <iterator>
#include <string>
#include <string_view>

#include "service/audit/AuditText.h"
#include "service/audit/AuditTrail.h"

namespace q418::service::audit {
namespace {

// A spreadsheet reads a cell starting with one of these as a formula (or,
// for TAB and CR, strips them and reads what follows): a leading quote
// character makes it text.
bool LooksLikeFormula(std::string_view cell) {
  if (cell.empty()) return false;
  switch (cell.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

void AppendCell(std::string& line, std::string_view value) {
  std::string cell;
  if (LooksLikeFormula(value)) cell += '\'';
  cell += value;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    line += cell;
    return;
  }
  line += '"';
  for (char c : cell) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

std::string CsvHeader() {
  return "id,time,user,address,machine,act,subject,files,commit,result,error\r\n";
}

std::string CsvLine(const AuditRecord& record) {
  const std::string id = std::to_string(record.id);
  const std::string files = FilesText(record.files);
  const std::string_view cells[] = {
      id,         record.time,    record.user, record.address, record.machine, record.act,
      record.subject, files, record.commit, record.result,  record.error};
  std::string line;
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    if (i > 0) line += ',';
    AppendCell(line, cells[i]);
  }
  line += "\r\n";
  return line;
}

}  // namespace q418::service::audit
