#include "service/audit/AuditTrail.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/UtcTimeText.h"
#include "platform/files/EnsurePrivateFile.h"
#include "service/audit/AuditSchema.h"
#include "service/audit/AuditSqlite.h"

namespace q418::service::audit {
namespace {

// How long a statement waits for another connection's lock (another q418d
// writing, a checkpoint) before it fails.
constexpr int kBusyTimeoutMs = 10000;
constexpr std::size_t kQueryLimitCap = 1000;

std::string NowUtc() {
  return platform::UtcTimeText(true);
}

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

}  // namespace

struct AuditTrail::Impl {
  std::filesystem::path file;
  Mode mode;
  // One connection for all threads: every use holds the lock (the
  // connection is opened without sqlite's own mutexes).
  mutable std::mutex lock;
  Connection connection;
  Statement insertRecord;  // kept prepared, ReadWrite only
  Statement insertFile;

  sqlite3* Db() const { return connection.db; }

  // Opens (or, for ReadWrite, makes) the database at file.
  void Open() {
    if (mode == Mode::ReadWrite) {
      // sqlite would make the file with the umask's default mode: made here
      // first, 0600. Its -wal and -shm files take the same mode from it.
      if (const int err = platform::EnsurePrivateFile(file); err != 0) {
        throw EAudit("audit trail " + file.string() + ": cannot create: " + std::strerror(err));
      }
    }
    const int flags = (mode == Mode::ReadWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    sqlite3*& db = connection.db;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      FailSqlite(db, file, "cannot open");
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (mode == Mode::ReadOnly) return;

    // WAL: readers (q418d audit) never block the service's writes. FULL
    // syncs the log on every commit, so a record is on disk when Append
    // returns.
    Statement journal = Prepare(db, file, "PRAGMA journal_mode=WAL");
    if (!Step(db, file, journal.get()) || ColumnText(journal.get(), 0) != "wal") {
      FailSqlite(db, file, "cannot switch to write-ahead logging");
    }
    journal.reset();
    Exec(db, file, "PRAGMA synchronous=FULL");
    Exec(db, file, "PRAGMA foreign_keys=ON");
    MigrateAuditSchema(db, file);
    insertRecord = Prepare(db, file,
                           "INSERT INTO records (time, user, address, machine, act, subject, "
                           "commit_id, result, error) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           true);
    insertFile = Prepare(
        db, file,
        "INSERT INTO record_files (record_id, position, name, size, sha256) VALUES (?, ?, ?, ?, ?)",
        true);
  }

  void Close() {
    insertRecord.reset();
    insertFile.reset();
    sqlite3_close_v2(connection.db);
    connection.db = nullptr;
  }

  // True when the path no longer names the file the connection has open
  // (removed, or moved aside and perhaps replaced): sqlite would go on
  // writing into a file nobody can find any more.
  bool FileHasMoved() const {
    if (Db() == nullptr) return true;  // a reopening that failed: try again
    int moved = 0;
    if (sqlite3_file_control(Db(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
      return false;
    return moved != 0;
  }

  // One record in its own transaction; holds lock.
  std::int64_t InsertLocked(const AuditRecord& record) {
    sqlite3* db = Db();
    Exec(db, file, "BEGIN IMMEDIATE");
    try {
      sqlite3_stmt* insert = insertRecord.get();
      {
        ResetOnExit reset(insert);
        const std::string* texts[] = {&record.time,    &record.user,   &record.address,
                                      &record.machine, &record.act,    &record.subject,
                                      &record.commit,  &record.result, &record.error};
        int index = 1;
        for (const std::string* text : texts) BindText(db, file, insert, index++, *text);
        Step(db, file, insert);
      }
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      sqlite3_stmt* insertFileStatement = insertFile.get();
      for (std::size_t position = 0; position < record.files.size(); ++position) {
        const AuditFile& f = record.files[position];
        ResetOnExit reset(insertFileStatement);
        BindInt(db, file, insertFileStatement, 1, id);
        BindInt(db, file, insertFileStatement, 2, static_cast<std::int64_t>(position));
        BindText(db, file, insertFileStatement, 3, f.name);
        // Sizes past 2^63 are kept as their two's complement and come back
        // the same through the cast in Query.
        if (f.size) {
          BindInt(db, file, insertFileStatement, 4, static_cast<std::int64_t>(*f.size));
        } else {
          BindNull(db, file, insertFileStatement, 4);
        }
        BindText(db, file, insertFileStatement, 5, f.sha256);
        Step(db, file, insertFileStatement);
      }
      Exec(db, file, "COMMIT");
      return id;
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
};

AuditTrail::AuditTrail(const std::filesystem::path& file, Mode mode)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = file;
  impl_->mode = mode;
  impl_->Open();
}

AuditTrail::~AuditTrail() = default;

std::int64_t AuditTrail::Append(AuditRecord record) {
  Impl& impl = *impl_;
  if (impl.mode != Mode::ReadWrite)
    throw EAudit("audit trail " + impl.file.string() + ": opened read-only");
  if (record.time.empty()) record.time = NowUtc();

  std::lock_guard guard(impl.lock);
  if (impl.FileHasMoved()) {
    // A new trail at the path, whose first record says that the one
    // before it is gone from there.
    impl.Close();
    try {
      impl.Open();
    } catch (...) {
      impl.Close();
      throw;
    }
    impl.InsertLocked({.time = record.time,
                       .user = "-",
                       .address = "local",
                       .act = "trail",
                       .result = "failed",
                       .error =
                           "the trail's file was removed or replaced while the service wrote it: "
                           "the records before this one are not in this file"});
  }
  return impl.InsertLocked(record);
}

std::vector<AuditRecord> AuditTrail::Query(const AuditQuery& query) const {
  const Impl& impl = *impl_;
  sqlite3* db = impl.Db();
  const auto& file = impl.file;
  const std::size_t limit = std::min(query.limit, kQueryLimitCap);
  std::vector<AuditRecord> records;
  if (limit == 0) return records;

  // The statement is made of fixed pieces; every value is bound.
  std::string sql =
      "SELECT id, time, user, address, machine, act, subject, commit_id, result, error FROM "
      "records WHERE 1";
  std::vector<std::string> texts;
  auto filter = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    sql += condition;
    texts.push_back(value);
  };
  filter(query.machine, " AND machine = ?");
  filter(query.user, " AND user = ?");
  filter(query.act, " AND act = ?");
  filter(query.since, " AND time >= ?");
  // Inclusive of every time the bound is a prefix of: "2024-05-31" takes
  // all of that day. Times are ASCII, so each one starting with the bound
  // sorts below the bound followed by the byte 0xFF.
  if (!query.until.empty()) filter(query.until + '\xff', " AND time < ?");
  if (query.before > 0) sql += " AND id < ?";
  sql += " ORDER BY id DESC LIMIT ?";

  std::lock_guard guard(impl.lock);
  if (db == nullptr) throw EAudit("audit trail " + file.string() + ": could not be opened again");
  // A database that the service has made but not yet filled (or an empty
  // file) holds no records; it is not an error for a reader.
  if (impl.mode == Mode::ReadOnly && UserVersion(db, file) == 0) return records;

  // One read transaction: the records and their files from one snapshot.
  Exec(db, file, "BEGIN");
  try {
    Statement select = Prepare(db, file, sql);
    int index = 1;
    for (const std::string& text : texts) BindText(db, file, select.get(), index++, text);
    if (query.before > 0) BindInt(db, file, select.get(), index++, query.before);
    BindInt(db, file, select.get(), index++, static_cast<std::int64_t>(limit));
    while (Step(db, file, select.get())) {
      AuditRecord& r = records.emplace_back();
      r.id = sqlite3_column_int64(select.get(), 0);
      std::string* columns[] = {&r.time,    &r.user,   &r.address, &r.machine, &r.act,
                                &r.subject, &r.commit, &r.result,  &r.error};
      int column = 1;
      for (std::string* text : columns) *text = ColumnText(select.get(), column++);
    }
    select.reset();

    Statement files = Prepare(
        db, file,
        "SELECT name, size, sha256 FROM record_files WHERE record_id = ? ORDER BY position");
    for (AuditRecord& r : records) {
      ResetOnExit reset(files.get());
      BindInt(db, file, files.get(), 1, r.id);
      while (Step(db, file, files.get())) {
        AuditFile& f = r.files.emplace_back();
        f.name = ColumnText(files.get(), 0);
        if (sqlite3_column_type(files.get(), 1) != SQLITE_NULL) {
          f.size = static_cast<std::uint64_t>(sqlite3_column_int64(files.get(), 1));
        }
        f.sha256 = ColumnText(files.get(), 2);
      }
    }
    Exec(db, file, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return records;
}

}  // namespace q418::service::audit
