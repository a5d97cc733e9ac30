// One machine's queue: first in, first out, one job at a time, cancellable
// while queued and while running.
#include "PoolFixture.h"

namespace q418::service::machines::test {
namespace {

TEST_F(PoolTest, QueueRunsInOrderOneAtATimeAndACancelledQueuedJobNeverRuns) {
  sim::Simulator& sim = AddSim(3, 3000, 38400);
  MakePool({{"mill-1", sim.DevicePath(), 38400}});
  const std::string list = Submit(Request(JobKind::List, "mill-1"));
  const std::string backup = Submit(Request(JobKind::Backup, "mill-1"));
  const std::string compare = Submit(Request(JobKind::Compare, "mill-1"));
  const std::string never = Submit(Request(JobKind::Backup, "mill-1"));
  ASSERT_TRUE(pool_->Cancel(never));
  EXPECT_FALSE(pool_->Cancel(never)) << "a finished job cannot be cancelled again";

  const JobStatus c = WaitEnd(compare);
  EXPECT_EQ(c.state, JobState::Done) << c.error;
  EXPECT_EQ(WaitEnd(list).state, JobState::Done);
  EXPECT_EQ(WaitEnd(backup).state, JobState::Done);
  const JobStatus n = WaitEnd(never);
  EXPECT_EQ(n.state, JobState::Cancelled);
  EXPECT_TRUE(n.startedAt.empty());

  // Each job runs and ends before the next starts, in the order queued.
  std::vector<std::string> order;
  std::string running;
  for (const auto& e : JobEvents()) {
    if (e.state == JobState::Running) {
      EXPECT_TRUE(running.empty()) << e.id << " started while " << running << " ran";
      running = e.id;
      order.push_back(e.id);
    } else if (e.state != JobState::Queued && e.id == running) {
      running.clear();
    }
    EXPECT_FALSE(e.id == never && e.state == JobState::Running);
  }
  EXPECT_EQ(order, (std::vector<std::string>{list, backup, compare}));

  // Their results: the listing, the backup's commit, a compare of a folder
  // that matches the device.
  const JobStatus l = *pool_->Job(list);
  ASSERT_EQ(l.listing.size(), 3u);
  EXPECT_EQ(l.listing[0].deviceName, "PROG1.Q4I");
  EXPECT_EQ(l.listing[0].content, "PROG1.Q4I");
  EXPECT_EQ(pool_->Machine("mill-1")->files, 3u);
  const JobStatus b = *pool_->Job(backup);
  EXPECT_TRUE(b.commit);
  EXPECT_EQ(b.files.size(), 3u);
  EXPECT_EQ(c.rows.size(), 3u);
  for (const auto& row : c.rows) EXPECT_EQ(row.status, archive::CompareRow::Status::Same) << row.deviceName;
  const auto m = *pool_->Machine("mill-1");
  ASSERT_TRUE(m.lastBackup && m.lastCompare);
  EXPECT_EQ(m.lastBackup->result, "done");
  EXPECT_EQ(m.lastBackup->commit, b.commit);
  EXPECT_EQ(m.lastCompare->differences, 0u);
  ExpectOnlyWholeFiles(sim, pool_->ArchiveFolder("mill-1"));

  // Finished jobs come newest first.
  const auto jobs = pool_->Jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].id, compare);
  EXPECT_EQ(jobs[3].id, never);
}

TEST_F(PoolTest, RunningBackupCancelledKeepsWholeFilesOnly) {
  sim::Simulator& sim = AddSim(5, 6000, 38400);
  MakePool({{"mill-1", sim.DevicePath(), 38400}});
  const std::string id = Submit(Request(JobKind::Backup, "mill-1"));
  // Cancelled in the middle of the second file's transfer.
  ASSERT_TRUE(WaitFor([&] {
    const auto j = pool_->Job(id);
    return j && j->progress.fileIndex == 2 && j->progress.fileBytesDone > 0;
  }));
  ASSERT_TRUE(pool_->Cancel(id));
  const JobStatus j = WaitEnd(id);
  EXPECT_EQ(j.state, JobState::Cancelled);
  EXPECT_LT(j.files.size(), 5u);
  EXPECT_FALSE(j.commit);
  EXPECT_EQ(pool_->Machine("mill-1")->lastBackup->result, "cancelled");
  ExpectOnlyWholeFiles(sim, pool_->ArchiveFolder("mill-1"));

  // The machine goes on serving: a new backup completes.
  const JobStatus again = WaitEnd(Submit(Request(JobKind::Backup, "mill-1")));
  EXPECT_EQ(again.state, JobState::Done) << again.error;
  ExpectOnlyWholeFiles(sim, pool_->ArchiveFolder("mill-1"));
}

}  // namespace
}  // namespace q418::service::machines::test
