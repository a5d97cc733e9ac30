/*
 * Turns sqlite's result codes into EAudit exceptions, so a caller can write its steps in a row and
 * roll back in one catch block. A statement is prepared, bound from index 1, stepped, and its row
 * read from column 0. No state is kept here: connection, file name and statement come from the
 * caller, who also provides the locking.
 */
#include "service/audit/AuditSqlite.h"

#include "service/audit/AuditTrail.h"

namespace q418::service::audit {

void FailSqlite(sqlite3* db, const std::filesystem::path& file, std::string_view what) {
  std::string message = "audit trail " + file.string() + ": " + std::string(what);
  // An open that got no memory for a connection leaves db null; the message then ends with what.
  if (db != nullptr) message += std::string(": ") + sqlite3_errmsg(db);
  throw EAudit(message);
}

void Exec(sqlite3* db, const std::filesystem::path& file, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // Copied before sqlite3_free, because the text belongs to sqlite and the throw would otherwise
    // leak it.
    std::string message =
        "audit trail " + file.string() + ": " + (error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    throw EAudit(message);
  }
}

Statement Prepare(sqlite3* db, const std::filesystem::path& file, std::string_view sql,
                  bool persistent) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  // Owned before rc is checked, so that the throw cannot leak it; after a failed prepare raw is
  // null and nothing is finalized.
  Statement statement(raw);
  if (rc != SQLITE_OK) FailSqlite(db, file, "cannot prepare a statement");
  return statement;
}

int UserVersion(sqlite3* db, const std::filesystem::path& file) {
  Statement statement = Prepare(db, file, "PRAGMA user_version");
  if (!Step(db, file, statement.get())) FailSqlite(db, file, "no schema version");
  return sqlite3_column_int(statement.get(), 0);
}

void BindText(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement, int index,
              std::string_view text) {
  // SQLITE_TRANSIENT: sqlite copies the bytes, so the caller's string may go.
  if (sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    FailSqlite(db, file, "cannot bind a value");
  }
}

void BindInt(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement, int index,
             std::int64_t value) {
  if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK)
    FailSqlite(db, file, "cannot bind a value");
}

void BindNull(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement, int index) {
  if (sqlite3_bind_null(statement, index) != SQLITE_OK) FailSqlite(db, file, "cannot bind a value");
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const int size = sqlite3_column_bytes(statement, column);  // after column_text, in its encoding
  // SQL NULL also comes back as an empty string; a caller that must tell them apart checks
  // sqlite3_column_type, as Query does for size.
  return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

bool Step(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A lock that outlasts the busy timeout and a trigger's RAISE(ABORT) both end here.
  FailSqlite(db, file, "cannot read or write");
}

}  // namespace q418::service::audit
