// The few sqlite3 helpers the audit trail needs: a prepared statement that
// finalizes itself, text bound and read with explicit lengths (so any byte,
// NUL included, goes in and comes back), and errors as EAudit naming the
// database file and carrying sqlite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace q418::service::audit {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Throws EAudit: "audit trail FILE: WHAT: sqlite's message".
[[noreturn]] void FailSqlite(sqlite3* db, const std::filesystem::path& file, std::string_view what);

// Runs SQL without results (one or more statements).
void Exec(sqlite3* db, const std::filesystem::path& file, const char* sql);
Statement Prepare(sqlite3* db, const std::filesystem::path& file, std::string_view sql,
                  bool persistent = false);
int UserVersion(sqlite3* db, const std::filesystem::path& file);

void BindText(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement, int index,
              std::string_view text);
void BindInt(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement, int index,
             std::int64_t value);
void BindNull(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement, int index);
std::string ColumnText(sqlite3_stmt* statement, int column);

// Steps once: true for a row, false when done; throws otherwise.
bool Step(sqlite3* db, const std::filesystem::path& file, sqlite3_stmt* statement);

// Resets a statement kept for reuse and clears its bindings when it goes.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

}  // namespace q418::service::audit
