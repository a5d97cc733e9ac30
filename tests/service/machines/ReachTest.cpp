// Machines that answer, that are not there, that come later, that another
// program holds, that stop answering; and the settings changing meanwhile.
#include "PoolFixture.h"

#include <QCoreApplication>

#include "link/ComQ418.h"

namespace q418::service::machines::test {
namespace {

TEST_F(PoolTest, TwoMachinesTransferAtOnceWhileAThirdIsUnreachable) {
  sim::Simulator& a = AddSim(3, 5000, 38400);
  sim::Simulator& b = AddSim(3, 5000, 38400);
  const std::string missing = (dir_ / "no-such-device").string();
  MakePool({{"mill-a", a.DevicePath(), 38400}, {"mill-b", b.DevicePath(), 38400}, {"lathe", missing, {}}});
  const std::string ja = Submit(Request(JobKind::Backup, "mill-a"));
  const std::string jb = Submit(Request(JobKind::Backup, "mill-b"));

  // Machines() answers throughout; at some moment both are busy together.
  bool together = false;
  // The reason is kept from whichever poll finds the lathe unreachable, because retries move it
  // back to connecting in between.
  std::string lathe;
  ASSERT_TRUE(WaitFor([&] {
    const auto t0 = std::chrono::steady_clock::now();
    const auto all = pool_->Machines();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "Machines() waited on a worker";
    EXPECT_EQ(all.size(), 3u);
    // The failed count is already recorded above. Returning true ends the wait before the indexing
    // below could run past the end, and ASSERT cannot be used in a lambda that returns a value.
    if (all.size() != 3) return true;
    // The indexes rely on Machines() keeping the order given to MakePool. Once seen, the overlap
    // stays true for the polls that follow.
    together = together || (all[0].state == MachineState::Busy && all[1].state == MachineState::Busy);
    if (all[2].state == MachineState::Unreachable) lathe = all[2].reason;
    const auto x = pool_->Job(ja), y = pool_->Job(jb);
    return Ended(x->state) && Ended(y->state) && !lathe.empty();
  }));
  EXPECT_TRUE(together);
  EXPECT_EQ(pool_->Job(ja)->state, JobState::Done) << pool_->Job(ja)->error;
  EXPECT_EQ(pool_->Job(jb)->state, JobState::Done) << pool_->Job(jb)->error;
  EXPECT_EQ(lathe, "4 - RS232 - Invalid Com Port (machine lathe, port " + missing + ")");
  ExpectOnlyWholeFiles(a, pool_->ArchiveFolder("mill-a"));
  ExpectOnlyWholeFiles(b, pool_->ArchiveFolder("mill-b"));
  EXPECT_EQ(pool_->Job(ja)->files.size(), 3u);
}

TEST_F(PoolTest, MachineWhoseDeviceAppearsLaterGoesReadyAndRunsItsQueuedJob) {
  const std::string later = (dir_ / "later-device").string();
  // The simulator knows its link path but is not started, so nothing exists at that path when the
  // pool first tries it.
  sim::Simulator& sim = AddSim(2, 500, 0, later, false);
  MakePool({{"mill-1", later, {}}});
  const std::string id = Submit(Request(JobKind::List, "mill-1"));
  ASSERT_TRUE(WaitState("mill-1", MachineState::Unreachable));
  // It waits: a machine that is not there does not fail its queue.
  std::this_thread::sleep_for(300ms);
  // The fixture sets the first retry to 50 ms, so the 300 ms pause leaves room for failed tries
  // while the job stays queued.
  EXPECT_EQ(pool_->Job(id)->state, JobState::Queued);
  // Tried again and again, it keeps telling why the last try failed.
  bool failedOnce = false;
  // The flag is updated after the check, so the very first connecting event, before any failure,
  // may have an empty reason. Each one after a failure must carry a reason.
  for (const auto& e : MachineEvents()) {
    if (e.state == MachineState::Connecting && failedOnce) {
      EXPECT_FALSE(e.reason.empty());
    }
    failedOnce = failedOnce || e.state == MachineState::Unreachable;
  }
  // Without a recorded failure the loop above would have checked nothing and still passed.
  EXPECT_TRUE(failedOnce);

  sim.Start();  // makes the symlink
  const JobStatus j = WaitEnd(id);
  EXPECT_EQ(j.state, JobState::Done) << j.error;
  EXPECT_EQ(j.listing.size(), 2u);
  const auto m = *pool_->Machine("mill-1");
  // The version and memory size come from the device itself, so they show that the pool really
  // talked to it after the late start.
  EXPECT_EQ(m.version, "Q418 V2.10 SIM");
  EXPECT_EQ(m.memorySizeKb, 512);
  EXPECT_TRUE(m.reason.empty());
}

TEST_F(PoolTest, PortHeldByAnotherLinkShowsInUseUntilItIsLetGo) {
  sim::Simulator& sim = AddSim(1, 500);
  // The other link takes the port before the pool exists, so the pool's worker meets a port
  // already held. It needs the application object made in the test program's main.
  auto other = std::make_unique<link::TComQ418>(nullptr, QCoreApplication::instance());
  other->SetDevicePath(sim.DevicePath());
  other->OpenPort(1, 115200);
  MakePool({{"mill-1", sim.DevicePath(), {}}});
  ASSERT_TRUE(WaitState("mill-1", MachineState::InUse));
  const std::string reason = pool_->Machine("mill-1")->reason;
  // A missing device also reports code 4, but with another text and as Unreachable; the state and
  // the wording tell the two apart.
  EXPECT_EQ(reason.rfind("4 - Port in use", 0), 0u) << reason;
  EXPECT_NE(reason.find("(machine mill-1, port " + sim.DevicePath() + ")"), std::string::npos) << reason;

  // Nothing is called on the pool after this: its own retry has to notice that the port is free.
  other->ClosePort();
  EXPECT_TRUE(WaitState("mill-1", MachineState::Ready));
}

TEST_F(PoolTest, DeviceThatStopsAnsweringFailsTheJobAndIsTriedAgain) {
  sim::Simulator& sim = AddSim(2, 500);
  MakePool({{"mill-1", sim.DevicePath(), {}}});
  // The machine must be ready before it falls silent, so that the time-out strikes the job and not
  // the first connection.
  ASSERT_TRUE(WaitState("mill-1", MachineState::Ready));
  auto o = sim.Options();
  o.silent = true;
  sim.SetOptions(o);
  const JobStatus failed = WaitEnd(Submit(Request(JobKind::Delete, "mill-1", "PROG1.Q4I")));
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.errorCode, 1);
  // The job's error names the file it was working on, while the machine's reason below names the
  // machine and its port.
  EXPECT_EQ(failed.error, "Time Out: PROG1.Q4I");
  ASSERT_TRUE(WaitState("mill-1", MachineState::Unreachable));
  EXPECT_EQ(pool_->Machine("mill-1")->reason,
            "1 - Time Out (machine mill-1, port " + sim.DevicePath() + ")");

  // Queued meanwhile, it waits for the device and then runs.
  const std::string id = Submit(Request(JobKind::List, "mill-1"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pool_->Job(id)->state, JobState::Queued);
  o.silent = false;
  sim.SetOptions(o);
  const JobStatus j = WaitEnd(id);
  EXPECT_EQ(j.state, JobState::Done) << j.error;
  EXPECT_EQ(j.listing.size(), 2u);
}

TEST_F(PoolTest, SetMachinesAddingAMachineLeavesARunningJobUndisturbed) {
  sim::Simulator& busy = AddSim(4, 5000, 38400);
  sim::Simulator& added = AddSim(1, 500);
  // The same entry is passed to both SetMachines calls, so the second call shows mill-1 as
  // unchanged.
  const archive::Machine first{"mill-1", busy.DevicePath(), 38400};
  MakePool({first});
  const std::string id = Submit(Request(JobKind::Backup, "mill-1"));
  // The change must arrive during the transfer. Four files of 5000 bytes take about 5.2 seconds at
  // this speed, which leaves time for mill-2 to become ready while the backup still runs.
  ASSERT_TRUE(WaitFor([&] { return pool_->Job(id)->progress.fileIndex >= 1; }));
  // Events up to here include mill-1's own connecting and going busy; only those after this count
  // are judged below.
  const std::size_t eventsBefore = MachineEvents().size();

  pool_->SetMachines({first, {"mill-2", added.DevicePath(), {}}});
  ASSERT_TRUE(WaitState("mill-2", MachineState::Ready));
  EXPECT_EQ(pool_->Machine("mill-1")->currentJob, id);
  const JobStatus j = WaitEnd(id);
  EXPECT_EQ(j.state, JobState::Done) << j.error;
  EXPECT_EQ(j.files.size(), 4u);
  // mill-1 was never restarted: after the change it only went back to ready.
  const auto events = MachineEvents();
  // A restart would show up as another state, such as connecting, among these later events.
  for (std::size_t i = eventsBefore; i < events.size(); ++i) {
    if (events[i].name == "mill-1") {
      EXPECT_EQ(events[i].state, MachineState::Ready);
    }
  }
  const auto names = pool_->Machines();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "mill-1");
  EXPECT_EQ(names[1].name, "mill-2");
  ExpectOnlyWholeFiles(busy, pool_->ArchiveFolder("mill-1"));
}

TEST_F(PoolTest, SetMachinesMovesAChangedMachineAndDropsARemovedOne) {
  // The two devices hold one and three files, so the length of the final listing tells which of
  // them answered.
  sim::Simulator& oldLine = AddSim(1, 500);
  sim::Simulator& newLine = AddSim(3, 500);
  const std::string missing = (dir_ / "no-such-device").string();
  MakePool({{"mill-1", oldLine.DevicePath(), {}}, {"gone", missing, {}}});
  ASSERT_TRUE(WaitState("mill-1", MachineState::Ready));
  // The device of this machine does not exist, so the job is still waiting in the queue when the
  // machine is removed.
  const std::string dropped = Submit(Request(JobKind::List, "gone"));

  pool_->SetMachines({{"mill-1", newLine.DevicePath(), {}}});
  // The job can still be looked up by its id after its machine has gone from the settings.
  EXPECT_EQ(WaitEnd(dropped).state, JobState::Cancelled);
  EXPECT_FALSE(pool_->Machine("gone"));
  // This calls the pool directly because the fixture's Submit expects an id, and a refusal gives
  // none.
  EXPECT_FALSE(pool_->Submit(Request(JobKind::List, "gone")));
  // No wait for the ready state is needed: the job queues until the machine is connected on its
  // new port.
  const JobStatus j = WaitEnd(Submit(Request(JobKind::List, "mill-1")));
  EXPECT_EQ(j.state, JobState::Done) << j.error;
  EXPECT_EQ(j.listing.size(), 3u) << "listed the old line's device";
  EXPECT_EQ(pool_->Machine("mill-1")->port, newLine.DevicePath());
}

}  // namespace
}  // namespace q418::service::machines::test
