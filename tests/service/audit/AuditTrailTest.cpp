// The audit trail on a real database file: hostile texts come back byte for
// byte, the filters and pages select the right records, the file is the
// owner's only, a reader sees what a still-open writer appended, and
// threads appending at once each get their own record.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/audit/AuditTrail.h"
#include "tests/service/audit/AuditTestFolder.h"

namespace q418::service::audit {
namespace {

// Exercises AuditTrail on real database files: records go in through Append, come back through
// Query and are compared field by field or by id. Each test has its own AuditTestFolder, declared
// before the trail so that the trail closes before the folder is removed. Some tests open the same
// file a second time, as a read-only trail or with plain sqlite, to see what others see or to
// prepare a state that Append would not produce. The rest cover file permissions, a database that
// vanishes while open, refused opens and parallel appends.
bool operator==(const AuditFile& a, const AuditFile& b) {
  return a.name == b.name && a.size == b.size && a.sha256 == b.sha256;
}

// Compares one field at a time so that a failure shows which one differs.
void ExpectSameRecord(const AuditRecord& want, const AuditRecord& got) {
  EXPECT_EQ(want.id, got.id);
  EXPECT_EQ(want.time, got.time);
  EXPECT_EQ(want.user, got.user);
  EXPECT_EQ(want.address, got.address);
  EXPECT_EQ(want.machine, got.machine);
  EXPECT_EQ(want.act, got.act);
  EXPECT_EQ(want.subject, got.subject);
  EXPECT_EQ(want.commit, got.commit);
  EXPECT_EQ(want.result, got.result);
  EXPECT_EQ(want.error, got.error);
  // Must be an ASSERT: it leaves the function on a mismatch, before the loop could index past the
  // end of the shorter list.
  ASSERT_EQ(want.files.size(), got.files.size());
  for (std::size_t i = 0; i < want.files.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    // EXPECT_EQ would compare inside gtest, where argument-dependent lookup does not find an
    // operator from an unnamed namespace.
    EXPECT_TRUE(want.files[i] == got.files[i]) << got.files[i].name;
  }
}

std::string AllControlBytes() {
  std::string text;
  // Gives the bytes 0 to 31, with 127 added below. As NUL comes first, code that treats the text
  // as a C string would lose everything after it.
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);  // NUL included
  text += '\x7f';
  return text;
}

TEST(AuditTrail, HostileTextsComeBackByteForByte) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  // As long as a real SHA-256 in hex: 64 digits.
  const std::string sha(64, 'a');
  AuditRecord record;
  record.time = "2024-05-31T14:30:05.123Z";
  // Would end the string and run as SQL if values were pasted into the statement.
  record.user = "o'brien\"; DROP TABLE records; --";
  record.address = "::ffff:127.0.0.1";
  record.machine = "<b>mill</b> \xc3\xa4\xe2\x82\xac";
  record.act = "put";
  record.subject = "who\x1b[2J<i>";
  // The sizes cover an ordinary number, 0, none at all, and 2^64-1, which is beyond sqlite's
  // signed 64-bit integers. None and 0 must stay distinct.
  record.files = {
      {"<script>alert(1)</script>", 1234, sha},
      {"quote\" apostrophe' back\\slash, comma; semicolon", 0, ""},
      {"ctl " + AllControlBytes() + " end", std::nullopt, sha},
      {std::string(300, 'N'), std::numeric_limits<std::uint64_t>::max(), sha},
      {"\xc3\x84\xe2\x82\xac\xf0\x9d\x84\x9e \xe2\x80\xae"
       "evil",
       7, sha},  // umlaut, euro, a clef, a bidi override
      {"not utf-8 \xff\xfe\xc3", 8, sha},
  };
  record.commit = "0123456789abcdef0123456789abcdef01234567";
  record.result = "failed";
  record.error = "the controller said \"E12\"\r\n\x1b[31mred\x1b[0m";

  // A record without files must still be returned, and without picking up the files of its
  // neighbour. It is copied before the first Append, so it carries no id yet.
  AuditRecord second = record;
  second.files.clear();
  second.machine.clear();

  // Append returns the id the database gave. Storing it in the expected record lets the comparison
  // cover the id as well.
  record.id = trail.Append(record);
  second.id = trail.Append(second);
  EXPECT_GT(record.id, 0);
  EXPECT_GT(second.id, record.id);

  const std::vector<AuditRecord> got = trail.Query({});
  ASSERT_EQ(got.size(), 2u);
  ExpectSameRecord(second, got[0]);  // newest first
  ExpectSameRecord(record, got[1]);
}

TEST(AuditTrail, FillsAnEmptyTimeWithTheCurrentUtcTime) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  // Read before the append, so the stamp cannot belong to an earlier day than this.
  const auto before = std::chrono::system_clock::now();
  trail.Append({.user = "alice", .act = "signin", .result = "ok"});
  const std::vector<AuditRecord> got = trail.Query({});
  ASSERT_EQ(got.size(), 1u);
  const std::regex iso(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z)");
  std::smatch m;
  // regex_match must cover the whole text, so anything before or after the stamp fails. The
  // matches point into got[0].time, which outlives their use.
  ASSERT_TRUE(std::regex_match(got[0].time, m, iso)) << got[0].time;
  // The same calendar day as the clock read just before (UTC), or the next
  // one when the test ran across midnight.
  const auto day = std::chrono::floor<std::chrono::days>(before);
  // The day is added to a day count, not to the calendar fields, so 31 May is followed by 1 June.
  const std::chrono::year_month_day today{day}, tomorrow{day + std::chrono::days(1)};
  const std::chrono::year_month_day stamped{
      std::chrono::year(std::stoi(m[1])),
      std::chrono::month(static_cast<unsigned>(std::stoi(m[2]))),
      std::chrono::day(static_cast<unsigned>(std::stoi(m[3])))};
  EXPECT_TRUE(stamped == today || stamped == tomorrow) << got[0].time;
}

TEST(AuditTrail, FiltersAndPagesSelectTheRightRecords) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  struct Row {
    const char *time, *user, *machine, *act;
  };
  // Ids 1 and 2 lie one millisecond apart on either side of a midnight, as do 4 and 5, so a bound
  // that is off by one selects a wrong row.
  const Row rows[] = {
      {"2024-05-30T23:59:59.999Z", "alice", "mill1", "put"},         // id 1
      {"2024-05-31T00:00:00.000Z", "bob", "mill1", "get"},           // 2
      {"2024-05-31T12:00:00.000Z", "alice", "lathe2", "backup"},     // 3
      {"2024-05-31T23:59:59.999Z", "-", "", "signin"},               // 4
      {"2024-06-01T00:00:00.000Z", "alice", "mill1", "put"},         // 5
      {"2024-06-02T08:00:00.000Z", "schedule", "lathe2", "backup"},  // 6
  };
  for (const Row& row : rows) {
    trail.Append({.time = row.time,
                  .user = row.user,
                  .address = "127.0.0.1",
                  .machine = row.machine,
                  .act = row.act,
                  .result = "ok"});
  }
  struct Case {
    const char* name;
    AuditQuery query;
    std::vector<std::int64_t> ids;
  };
  // A plain text comparison with "2024-05-31" would drop that whole day, since "2024-05-31T00:00"
  // sorts after it; the until cases expect ids 2 to 4 to be kept. "mill%" would match three rows
  // as a LIKE pattern. The bound of a page is exclusive: the first page ends with id 5, and before
  // = 5 continues with 4 and 3.
  const Case cases[] = {
      {"everything, newest first", {}, {6, 5, 4, 3, 2, 1}},
      {"machine", {.machine = "mill1"}, {5, 2, 1}},
      {"user", {.user = "alice"}, {5, 3, 1}},
      {"act", {.act = "backup"}, {6, 3}},
      {"filters are and-ed", {.machine = "mill1", .user = "alice", .act = "put"}, {5, 1}},
      {"no match", {.machine = "mill1", .act = "backup"}, {}},
      {"exact, not a pattern", {.machine = "mill%"}, {}},
      {"since is inclusive", {.since = "2024-05-31T12:00:00.000Z"}, {6, 5, 4, 3}},
      {"until is inclusive", {.until = "2024-05-31T00:00:00.000Z"}, {2, 1}},
      {"until a day takes all of it", {.until = "2024-05-31"}, {4, 3, 2, 1}},
      {"since a day starts with it", {.since = "2024-05-31"}, {6, 5, 4, 3, 2}},
      {"a day", {.since = "2024-05-31", .until = "2024-05-31"}, {4, 3, 2}},
      {"a month", {.since = "2024-06", .until = "2024-06"}, {6, 5}},
      {"limit", {.limit = 2}, {6, 5}},
      {"next page", {.before = 5, .limit = 2}, {4, 3}},
      {"last page", {.before = 3, .limit = 2}, {2, 1}},
      {"paging with a filter", {.user = "alice", .before = 5}, {3, 1}},
      {"limit zero", {.limit = 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids;
    for (const AuditRecord& r : trail.Query(c.query)) ids.push_back(r.id);
    // Compares the order as well as the selection.
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(AuditTrail, AQueryReturnsAtMostAThousandRecords) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  // 1005 records in one transaction of a plain connection: appending them
  // one by one would wait for the disk 1005 times.
  sqlite3* db = nullptr;
  // The trail above has already created the table, and the database accepts new rows from any
  // connection; it is edits that it refuses.
  ASSERT_EQ(sqlite3_open(folder.File().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
                   "INSERT INTO records (time, user, address, machine, act, subject, commit_id, "
                   "result, error) "
                   "SELECT '2024-05-31T00:00:00.000Z', '', '', '', 'put', '', '', 'ok', '' FROM n",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  // Asks for more than exist. The cap of 1000 keeps the newest, 1005 down to 6, and leaves out the
  // five oldest.
  const auto got = trail.Query({.limit = 5000});
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front().id, 1005);
  EXPECT_EQ(got.back().id, 6);
}

TEST(AuditTrail, TheDatabaseIsTheOwnersOnly) {
  AuditTestFolder folder;
  // The mask belongs to the whole process, so the old value is put back at the end for the tests
  // that follow.
  const mode_t old = ::umask(022);  // what a service usually runs with: new files readable by all
  {
    AuditTrail trail(folder.File());
    trail.Append({.user = "alice", .act = "signin", .result = "ok"});
    // Checked while the trail is open, because sqlite normally removes the -wal file when the last
    // connection closes.
    for (const char* name : {"audit.db", "audit.db-wal"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat(folder.File(name).c_str(), &st), 0);
      // The mask strips the file type from st_mode and leaves the permission and special bits, so
      // 0600 must match exactly.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  ::umask(old);
}

TEST(AuditTrail, AReaderSeesWhatAnOpenWriterAppended) {
  AuditTestFolder folder;
  AuditTrail writer(folder.File());
  writer.Append({.user = "alice", .act = "put", .result = "ok"});
  const AuditTrail reader(folder.File(), AuditTrail::Mode::ReadOnly);
  ASSERT_EQ(reader.Query({}).size(), 1u);
  // Appended after the reader's first query: the second query must see it, so the reader may not
  // hold on to an old snapshot.
  writer.Append({.user = "bob", .act = "get", .result = "ok"});
  const auto got = reader.Query({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].user, "bob");
}

TEST(AuditTrail, AReaderNeitherWritesNorCreates) {
  AuditTestFolder folder;
  // Opening a missing file must fail and leave nothing behind, whereas a plain sqlite3_open would
  // create it on first use.
  EXPECT_THROW(AuditTrail(folder.File(), AuditTrail::Mode::ReadOnly), EAudit);
  EXPECT_FALSE(std::filesystem::exists(folder.File()));

  { AuditTrail writer(folder.File()); }
  // A writer has created the database and closed it again. A trail without records is a valid,
  // empty result, not an error.
  AuditTrail reader(folder.File(), AuditTrail::Mode::ReadOnly);
  EXPECT_TRUE(reader.Query({}).empty());
  EXPECT_THROW(reader.Append({.act = "put"}), EAudit);
}

// Someone removes or moves the database while the service holds it open:
// what comes after must land at the path again, where readers look, with
// a record that says the file before it went away.
TEST(AuditTrail, ATrailRemovedOrMovedWhileOpenStartsAnewAtItsPath) {
  // The lambdas capture nothing, so they convert to plain function pointers.
  const struct {
    const char* how;
    void (*act)(const std::filesystem::path& db);
  } cases[] = {
      {"removed",
       [](const std::filesystem::path& db) {
         // All three files of the database go here. In the other case only the main file is
         // renamed, so the new trail has to start next to a leftover -wal and -shm.
         for (const char* suffix : {"", "-wal", "-shm"})
           std::filesystem::remove(db.string() + suffix);
       }},
      {"moved aside",
       [](const std::filesystem::path& db) { std::filesystem::rename(db, db.string() + ".old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    AuditTestFolder folder;
    AuditTrail writer(folder.File());
    writer.Append({.user = "alice", .act = "put", .result = "ok"});
    // On POSIX systems the writer's open handle stays usable after this. Without a look at the
    // path, the next append would succeed in a file that no reader finds.
    c.act(folder.File());
    writer.Append({.user = "bob", .act = "delete", .result = "ok"});
    const AuditTrail reader(folder.File(), AuditTrail::Mode::ReadOnly);
    const auto got = reader.Query({});
    // Alice's record went with the old file. The new one starts with the trail's own note,
    // followed by bob's record, which comes first in the newest-first result.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].user, "bob");
    EXPECT_EQ(got[0].act, "delete");
    EXPECT_EQ(got[1].act, "trail");
    EXPECT_EQ(got[1].result, "failed");
    EXPECT_NE(got[1].error.find("removed or replaced"), std::string::npos) << got[1].error;
  }
}

TEST(AuditTrail, ErrorsNameTheFile) {
  AuditTestFolder folder;
  // The parent folder is missing, so the file cannot be created.
  const auto file = folder.File("no-such-folder/audit.db");
  try {
    AuditTrail trail(file);
    // Reached only if the constructor did not throw. FAIL returns from the test and does not enter
    // the catch below.
    FAIL() << "opened a database in a missing folder";
  } catch (const EAudit& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
}

TEST(AuditTrail, RefusesADatabaseOfANewerSchema) {
  AuditTestFolder folder;
  { AuditTrail trail(folder.File()); }
  sqlite3* db = nullptr;
  // The trail has been created and closed, so this raw connection can raise the version number as
  // a later program would.
  ASSERT_EQ(sqlite3_open(folder.File().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  try {
    AuditTrail trail(folder.File());
    FAIL() << "opened a database of schema 99 for writing";
  } catch (const EAudit& e) {
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
}

TEST(AuditTrail, ThreadsAppendingAtOnceEachGetTheirOwnRecord) {
  AuditTestFolder folder;
  AuditTrail trail(folder.File());
  constexpr int kThreads = 4, kEach = 25;
  // Sized before the threads start, so the outer vector never moves. Each thread pushes only to
  // its own inner vector, and no lock is needed around the ids.
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // User, act and file name are derived from the thread and the round, so a file stored with
        // the wrong record can be recognised below.
        ids[t].push_back(trail.Append({.user = "t" + std::to_string(t),
                                       .act = std::to_string(i),
                                       .files = {{"O" + std::to_string(i), 1, "ab"}}}));
      }
    });
  }
  // The ids may be read only once all threads are done.
  for (auto& thread : threads) thread.join();

  std::set<std::int64_t> distinct;
  for (const auto& mine : ids) distinct.insert(mine.begin(), mine.end());
  // 4 threads with 25 appends each must give 100 different ids; an id handed out twice would make
  // the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));

  std::set<std::pair<std::string, std::string>> seen;
  for (const AuditRecord& r : trail.Query({.limit = 1000})) {
    // Two appends that mixed would show as a record with no file or two, or with a name that does
    // not fit its act.
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "O" + r.act);
    seen.emplace(r.user, r.act);
  }
  // 100 different pairs of user and act mean that no append was lost or overwritten by another.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace q418::service::audit
