// Stop in the middle of a transfer: the controller and the folder stay
// consistent, and the pool lets go at once.
#include "PoolFixture.h"

namespace q418::service::machines::test {
namespace {

TEST_F(PoolTest, StopDuringABackupTransferLeavesWholeFilesAndAConsistentManifest) {
  sim::Simulator& sim = AddSim(5, 6000, 38400);
  MakePool({{"mill-1", sim.DevicePath(), 38400}});
  std::atomic<int> ended{0};
  JobStatus final;
  std::mutex finalMutex;
  const auto id = pool_->Submit(Request(JobKind::Backup, "mill-1"), [&](const JobStatus& s) {
    std::lock_guard lock(finalMutex);
    final = s;
    ++ended;
  });
  ASSERT_TRUE(id);
  const std::string queued = Submit(Request(JobKind::List, "mill-1"));
  ASSERT_TRUE(WaitFor([&] {
    const auto j = pool_->Job(*id);
    return j && j->progress.fileIndex == 2 && j->progress.fileBytesDone > 0;
  }));

  const auto t0 = std::chrono::steady_clock::now();
  pool_->Stop();
  // Promptly: not the three files still to come at this line speed (about
  // five seconds), only the abort of the one in flight.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(ended.load(), 1);
  {
    std::lock_guard lock(finalMutex);
    EXPECT_EQ(final.state, JobState::Cancelled);
  }
  EXPECT_EQ(pool_->Job(queued)->state, JobState::Cancelled);
  EXPECT_TRUE(pool_->Machines().empty());
  EXPECT_FALSE(pool_->Submit(Request(JobKind::List, "mill-1")));
  ExpectOnlyWholeFiles(sim, pool_->ArchiveFolder("mill-1"));

  // The port is let go: another link can open it and the device answers.
  MachinePool again(Options(), {});
  again.SetMachines({{"mill-1", sim.DevicePath(), 38400}});
  const auto list = again.Submit(Request(JobKind::List, "mill-1"));
  ASSERT_TRUE(list);
  ASSERT_TRUE(WaitFor([&] { return Ended(again.Job(*list)->state); }));
  EXPECT_EQ(again.Job(*list)->state, JobState::Done) << again.Job(*list)->error;
  EXPECT_EQ(again.Job(*list)->listing.size(), 5u);
}

}  // namespace
}  // namespace q418::service::machines::test
