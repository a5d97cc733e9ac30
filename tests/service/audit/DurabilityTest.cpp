// A record is on disk when Append returns: a writer killed (SIGKILL) right
// after it leaves the record for the next one to open the trail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "service/audit/AuditTrail.h"
#include "tests/service/audit/AuditTestFolder.h"

namespace q418::service::audit {
namespace {

TEST(AuditDurability, ARecordSurvivesItsWriterBeingKilled) {
  AuditTestFolder folder;
  const auto file = folder.File();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: append, tell the parent the id, then wait to be killed with
    // the database still open (no close, no checkpoint, no exit handlers).
    ::close(ready[0]);
    std::int64_t id = -1;
    try {
      AuditTrail trail(file);
      trail.Append({.user = "alice",
                    .address = "127.0.0.1",
                    .machine = "mill1",
                    .act = "put",
                    .files = {{"O1234", 512, std::string(64, 'e')}},
                    .result = "ok"});
      id = trail.Append({.user = "bob",
                         .address = "127.0.0.1",
                         .machine = "mill1",
                         .act = "restore",
                         .files = {{"O5678", 1024, std::string(64, 'f')}},
                         .commit = "abc123",
                         .result = "ok"});
      if (::write(ready[1], &id, sizeof id) != sizeof id) ::_exit(2);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(ready[1]);
  std::int64_t id = 0;
  const ssize_t got = ::read(ready[0], &id, sizeof id);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof id))
      << "the child failed before appending, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const AuditTrail reader(file, AuditTrail::Mode::ReadOnly);
  const auto records = reader.Query({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, id);
  EXPECT_EQ(records[0].act, "restore");
  EXPECT_EQ(records[0].commit, "abc123");
  ASSERT_EQ(records[0].files.size(), 1u);
  EXPECT_EQ(records[0].files[0].name, "O5678");
  EXPECT_EQ(records[0].files[0].size, 1024u);

  // And the service, started again, appends after it.
  AuditTrail writer(file);
  EXPECT_GT(writer.Append({.act = "signin"}), id);
}

}  // namespace
}  // namespace q418::service::audit
