#include "service/audit/AuditSchema.h"

#include <string>

#include "service/audit/AuditSqlite.h"
#include "service/audit/AuditTrail.h"

namespace q418::service::audit {
namespace {

// Version 1. The files of a record live in a child table rather than in a
// JSON column: names come back byte for byte, whatever they hold (invalid
// UTF-8 included), and an auditor can search them with plain SQL. The view
// records_with_files shows each record with its files as one JSON array for
// the sqlite3 shell.
//
// The triggers refuse every change but appending: an UPDATE or DELETE of
// either table, an INSERT OR REPLACE that would swap an existing record (a
// REPLACE deletes without firing delete triggers), and files added to any
// record but the newest.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  user TEXT NOT NULL,
  address TEXT NOT NULL,
  machine TEXT NOT NULL,
  act TEXT NOT NULL,
  subject TEXT NOT NULL,
  commit_id TEXT NOT NULL,
  result TEXT NOT NULL,
  error TEXT NOT NULL
);
CREATE TABLE record_files (
  record_id INTEGER NOT NULL REFERENCES records(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  size INTEGER,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (record_id, position)
);
CREATE INDEX records_by_time ON records(time);
CREATE INDEX records_by_machine ON records(machine, id);
CREATE INDEX records_by_user ON records(user, id);
CREATE INDEX records_by_act ON records(act, id);
CREATE INDEX record_files_by_name ON record_files(name);

CREATE TRIGGER records_no_update BEFORE UPDATE ON records
BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
CREATE TRIGGER records_no_delete BEFORE DELETE ON records
BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
CREATE TRIGGER records_no_replace BEFORE INSERT ON records
WHEN EXISTS (SELECT 1 FROM records WHERE id = NEW.id)
BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
CREATE TRIGGER record_files_no_update BEFORE UPDATE ON record_files
BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
CREATE TRIGGER record_files_no_delete BEFORE DELETE ON record_files
BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
CREATE TRIGGER record_files_only_newest BEFORE INSERT ON record_files
WHEN NEW.record_id IS NOT (SELECT max(id) FROM records)
  OR EXISTS (SELECT 1 FROM record_files WHERE record_id = NEW.record_id AND position = NEW.position)
BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;

CREATE VIEW records_with_files AS
SELECT r.*,
       (SELECT json_group_array(json_object('name', f.name, 'size', f.size, 'sha256', f.sha256))
          FROM (SELECT * FROM record_files WHERE record_id = r.id ORDER BY position) AS f) AS files
  FROM records AS r;

PRAGMA user_version = 1;
)sql";

}  // namespace

void MigrateAuditSchema(sqlite3* db, const std::filesystem::path& file) {
  Exec(db, file, "BEGIN IMMEDIATE");
  try {
    const int version = UserVersion(db, file);
    if (version > kAuditSchemaVersion) {
      throw EAudit("audit trail " + file.string() + ": written by a newer q418d (schema " +
                   std::to_string(version) + ", this one knows " +
                   std::to_string(kAuditSchemaVersion) + ")");
    }
    if (version == 0) Exec(db, file, kSchemaV1);
    // Later versions: one step per version here, each in this transaction.
    Exec(db, file, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace q418::service::audit
