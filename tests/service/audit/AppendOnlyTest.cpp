// The database refuses every edit by itself: whoever opens it with plain
// sqlite (a bug, the sqlite3 shell with the service's rights) can append
// but cannot change or remove a record or its files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "service/audit/AuditTrail.h"
#include "tests/service/audit/AuditTestFolder.h"

namespace q418::service::audit {
namespace {

// Opens the trail's database a second time with bare sqlite, next to the AuditTrail that wrote it,
// and tries to tamper with it. Run reports whether a statement was refused, and Text fetches one
// value. The first test takes a Snapshot through the trail, sends each edit through the raw
// connection and compares a new Snapshot with the old one. The second reads the journal mode, the
// schema version and the files view as the sqlite3 shell would.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
  }
  ~RawConnection() { sqlite3_close(db_); }
  // A copy would make two destructors close the same handle.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // sqlite's message, or "" when the statement went through.
  std::string Run(const char* sql) {
    char* error = nullptr;
    std::string message;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK)
      message = error ? error : "failed";
    // sqlite3_exec allocates the message, so it is freed once copied. After a success the pointer
    // is still null, which sqlite3_free accepts.
    sqlite3_free(error);
    return message;
  }
  std::string Text(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // The column is null for an SQL NULL, and its memory lasts only until the finalize below,
      // hence the copy. A failed statement, a missing row and a NULL all give "".
      if (const auto* t = sqlite3_column_text(statement, 0))
        text = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string Snapshot(const AuditTrail& trail) {
  std::string all;
  // A CSV line holds the id, the text columns and the files, so comparing one string shows a
  // changed, lost or added record.
  for (const AuditRecord& r : trail.Query({.limit = 1000})) all += CsvLine(r);
  return all;
}

TEST(AuditAppendOnly, EditsThroughPlainSqliteAreRefused) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  trail.Append({.time = "2024-05-31T10:00:00.000Z",
                .user = "alice",
                .machine = "mill1",
                .act = "put",
                .files = {{"O1000", 10, "aa"}, {"O1001", 11, "bb"}},
                .result = "ok"});
  trail.Append({.time = "2024-05-31T11:00:00.000Z",
                .user = "bob",
                .machine = "mill1",
                .act = "get",
                .files = {{"O2000", 20, "cc"}},
                .result = "ok"});
  const std::string before = Snapshot(trail);

  RawConnection raw(folder.File());
  // REPLACE needs cases of its own: sqlite drops the displaced row without firing delete triggers
  // unless recursive_triggers is on. The last insert meets no existing row, as position 5 of
  // record 1 is free, but it would still alter an old record.
  const char* edits[] = {
      "UPDATE records SET result = 'failed' WHERE id = 1",
      "UPDATE OR REPLACE records SET user = 'mallory'",
      "DELETE FROM records WHERE id = 1",
      "DELETE FROM records",
      "INSERT OR REPLACE INTO records (id, time, user, address, machine, act, commit_id, result, "
      "error) "
      "VALUES (1, 't', 'mallory', '', '', 'put', '', 'ok', '')",
      "REPLACE INTO records (id, time, user, address, machine, act, commit_id, result, error) "
      "VALUES (2, 't', 'mallory', '', '', 'put', '', 'ok', '')",
      "UPDATE record_files SET sha256 = 'ff' WHERE record_id = 1",
      "DELETE FROM record_files",
      "INSERT OR REPLACE INTO record_files (record_id, position, name, size, sha256) VALUES (1, 0, "
      "'X', 1, 'ff')",
      "INSERT INTO record_files (record_id, position, name, size, sha256) VALUES (1, 5, 'planted', "
      "1, 'ff')",
  };
  for (const char* sql : edits) {
    SCOPED_TRACE(sql);
    EXPECT_NE(raw.Run(sql), "");
  }
  // An error message alone does not prove that the data stayed as it was.
  EXPECT_EQ(Snapshot(trail), before);

  // Appending stays possible, for the service's next record.
  trail.Append({.user = "carol", .act = "signin", .result = "refused"});
  EXPECT_EQ(trail.Query({}).size(), 3u);
}

TEST(AuditAppendOnly, TheShellSeesWriteAheadLoggingAndTheFilesAsJson) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  // The quote, backslash and newline must be escaped in JSON, and the missing size must come out
  // as null, not 0.
  trail.Append({.act = "put", .files = {{"a\"b\\c\n", 3, "ab"}, {"d", std::nullopt, ""}}});
  RawConnection raw(folder.File());
  // WAL mode is stored in the database file, so a second connection sees it too.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
  EXPECT_EQ(
      raw.Text("SELECT files FROM records_with_files WHERE id = 1"),
      R"([{"name":"a\"b\\c\n","size":3,"sha256":"ab"},{"name":"d","size":null,"sha256":""}])");
}

}  // namespace
}  // namespace q418::service::audit
