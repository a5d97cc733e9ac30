// The audit trail: one record per act on a controller, an archive or an
// account, per refused act and per failed sign-in. Kept in an SQLite
// database (WAL, synchronous writes: a record is on disk when Append
// returns), only ever appended to: nothing in the service edits or deletes
// a record.
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace q418::service::audit {

class EAudit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every member has a default, so that designated initializers may name only
// the fields they need.
struct AuditFile {
  std::string name{};  // the device's name, as text (UTF-8)
  std::optional<std::uint64_t> size{};
  std::string sha256{};  // of what was sent or received; empty when none
};

struct AuditRecord {
  std::int64_t id = 0;    // given by Append
  std::string time{};     // ISO 8601 UTC with milliseconds; Append fills it when empty
  std::string user{};     // who; "schedule", "-" for an unknown name
  std::string address{};  // the client's address; "local" for a command on the service's computer
  std::string machine{};  // empty when the act concerns no machine
  std::string act{};      // "signin", "put", "backup", "adduser", ...
  std::string subject{};  // the account an account's act concerns ("adduser": the new user); else empty
  std::vector<AuditFile> files{};
  std::string commit{};  // a commit the act made
  std::string result{};  // "ok", "failed", "refused", "cancelled"
  std::string error{};   // why, when not ok
};

struct AuditQuery {
  std::string machine{}, user{}, act{};  // exact; empty: any
  // ISO 8601 (UTC) bounds, inclusive, compared as text; a shortened time
  // stands for all the times it begins: until "2024-05-31" takes that day.
  std::string since{}, until{};  // empty: open
  std::int64_t before = 0;  // only records with a smaller id (the next page); 0: from the newest
  std::size_t limit = 100;  // at most this many (1000 at most), newest first
};

class AuditTrail {
 public:
  enum class Mode { ReadWrite, ReadOnly };
  // Opens or makes the database (0600). Throws EAudit naming the file.
  explicit AuditTrail(const std::filesystem::path& file, Mode mode = Mode::ReadWrite);
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // Writes the record to disk and returns its id. Throws EAudit. When the
  // file was removed or moved since it was opened, a new one is made at the
  // path first, its first record (act "trail", failed) saying so.
  std::int64_t Append(AuditRecord record);
  // Newest first. Throws EAudit.
  std::vector<AuditRecord> Query(const AuditQuery& query) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A spreadsheet's view: a header line, then one line per record (RFC 4180
// quoting; a cell that a spreadsheet would read as a formula is prefixed
// with a quote character).
std::string CsvHeader();
std::string CsvLine(const AuditRecord& record);

// q418d audit [--machine M] [--user U] [--act A] [--since T] [--until T]
//             [--limit N] [--before ID] [--csv]
// prints the records, newest first, one readable line each (control
// characters escaped) or as CSV. args: the words after "audit".
// 0, 64 for bad usage, 74 when the trail cannot be read.
int RunAuditCommand(const std::vector<std::string>& args, const std::filesystem::path& file, std::ostream& out,
                    std::ostream& err);

}  // namespace q418::service::audit
