// The audit trail's tables, and what makes them append-only inside the
// database itself, so that even a bug in the service, or somebody with the
// sqlite3 shell and the service's rights, cannot edit a record in place.
#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace q418::service::audit {

// The schema version this program writes (PRAGMA user_version).
inline constexpr int kAuditSchemaVersion = 1;

// Brings an open read-write database to kAuditSchemaVersion in one
// transaction: creates the tables in an empty one. Throws EAudit naming the
// file for a database that a newer program made (it cannot be written
// without knowing its columns) or when sqlite fails.
void MigrateAuditSchema(sqlite3* db, const std::filesystem::path& file);

}  // namespace q418::service::audit
