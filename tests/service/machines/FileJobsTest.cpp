// Single-file jobs through the pool: their results, and failures with the
// command-line tool's codes and messages.
#include "PoolFixture.h"

namespace q418::service::machines::test {
namespace {

// The jobs run one after another on the same simulator, so each starts from what the last one
// left. It starts with PROG1 and PROG2, two puts add NEW1 and NEW2, and the delete takes PROG2
// away, which leaves the three names the listing must show.
TEST_F(PoolTest, GetPutDeleteAndListGiveTheirResults) {
  sim::Simulator& sim = AddSim(2, 700);
  MakePool({{"mill-1", sim.DevicePath(), {}}});

  const JobStatus get = WaitEnd(Submit(Request(JobKind::Get, "mill-1", "PROG1.Q4I")));
  ASSERT_EQ(get.state, JobState::Done) << get.error;
  EXPECT_EQ(PoolReadAll(get.resultFile), *sim.ReadFile("PROG1.Q4I"));

  // Each verify level stores under a name of its own, so the second put does not land on the first
  // one's file and both show up in the listing.
  for (const auto verify : {archive::VerifyLevel::Name, archive::VerifyLevel::Contents}) {
    const std::string name = verify == archive::VerifyLevel::Name ? "NEW1.Q4I" : "NEW2.Q4I";
    SCOPED_TRACE(name);
    const fs::path upload = dir_ / ("upload-" + name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the job is submitted.
    std::ofstream(upload, std::ios::binary) << PoolProgram(name, 900);
    JobRequest put = Request(JobKind::Put, "mill-1", name);
    put.localPath = upload.string();
    put.verify = verify;
    const JobStatus p = WaitEnd(Submit(put));
    ASSERT_EQ(p.state, JobState::Done) << p.error;
    ASSERT_EQ(p.files.size(), 1u);
    EXPECT_EQ(p.files[0].kind, archive::FileOutcome::Kind::Sent);
    EXPECT_EQ(sim.ReadFile(name), PoolProgram(name, 900));
    EXPECT_FALSE(fs::exists(upload)) << "the pool removes the uploaded file";
  }

  const JobStatus del = WaitEnd(Submit(Request(JobKind::Delete, "mill-1", "PROG2.Q4I")));
  ASSERT_EQ(del.state, JobState::Done) << del.error;
  EXPECT_FALSE(sim.ReadFile("PROG2.Q4I"));

  const JobStatus list = WaitEnd(Submit(Request(JobKind::List, "mill-1")));
  ASSERT_EQ(list.state, JobState::Done) << list.error;
  std::vector<std::string> names;
  for (const auto& f : list.listing) names.push_back(f.deviceName);
  // The names are expected in name order, not in the order stored: both NEW files came after
  // PROG1.
  EXPECT_EQ(names, (std::vector<std::string>{"NEW1.Q4I", "NEW2.Q4I", "PROG1.Q4I"}));
  EXPECT_EQ(pool_->Machine("mill-1")->files, 3u);

  // The fetched file goes with the pool.
  pool_.reset();
  // The path comes from the status copied out earlier, so it can still be checked when the pool is
  // gone.
  EXPECT_FALSE(fs::exists(get.resultFile));
}

TEST_F(PoolTest, FailingJobsEndFailedWithTheToolsCodeAndMessage) {
  struct Case {
    const char* what;
    std::function<void(sim::SimulatorOptions&)> device;
    JobKind kind;
    // Only the put rows choose a level; the others pass an empty initialiser, which gives the
    // enumeration's zero value.
    archive::VerifyLevel verify;
    const char* deviceName;
    int code;
    std::string message;  // the start of it
  };
  // In the last row the upload has 900 bytes and the simulator keeps 899. Bytes 0 to 898 agree, so
  // the first difference is at byte 899, counted from zero.
  const std::vector<Case> cases = {
      {"get of a missing name", {}, JobKind::Get, {}, "NOPE.Q4I", 2, "ERROR"},
      {"delete of a missing name", {}, JobKind::Delete, {}, "NOPE.Q4I", 2, "ERROR FILE NOT FOUND: NOPE.Q4I"},
      {"delete refused", [](sim::SimulatorOptions& o) { o.refuseDelete = true; }, JobKind::Delete, {},
       "PROG1.Q4I", 2, "ERROR DELETE REFUSED: PROG1.Q4I"},
      {"put refused", [](sim::SimulatorOptions& o) { o.refuseFile = true; }, JobKind::Put,
       archive::VerifyLevel::Name, "NEW1.Q4I", 2, "Q418 Not Ready to receive : ERROR FILE REFUSED"},
      {"put stored short, read back", [](sim::SimulatorOptions& o) { o.keepShortBy = 1; }, JobKind::Put,
       archive::VerifyLevel::Contents, "NEW1.Q4I", 76, "the device's copy differs from the file sent at byte 899"},
  };
  sim::Simulator& sim = AddSim(1, 700);
  MakePool({{"mill-1", sim.DevicePath(), {}}});
  const auto plain = sim.Options();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy of the plain options; otherwise one row's refusal would still
    // be set in the next.
    auto o = plain;
    if (c.device) c.device(o);
    sim.SetOptions(o);
    JobRequest r = Request(c.kind, "mill-1", c.deviceName);
    r.verify = c.verify;
    if (c.kind == JobKind::Put) {
      r.localPath = (dir_ / "upload").string();
      // Every put row writes its upload again, whatever the job before it did with that path.
      std::ofstream(r.localPath, std::ios::binary) << PoolProgram("NEW", 900);
    }
    const JobStatus j = WaitEnd(Submit(r));
    EXPECT_EQ(j.state, JobState::Failed);
    EXPECT_EQ(j.errorCode, c.code);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(j.error.rfind(c.message, 0), 0u) << j.error;
    // The first row expects no more than "ERROR" as its prefix; this check makes sure that its
    // message names the file too.
    EXPECT_NE(j.error.find(c.deviceName), std::string::npos) << j.error;
    EXPECT_TRUE(j.resultFile.empty());
    // A refusal is no lost line: the machine stays ready for the next job.
    EXPECT_TRUE(WaitState("mill-1", MachineState::Ready));
  }
  sim.SetOptions(plain);
  EXPECT_EQ(WaitEnd(Submit(Request(JobKind::List, "mill-1"))).state, JobState::Done);
}

TEST_F(PoolTest, ArchiveRefusalFailsWithSeventy) {
  sim::Simulator& sim = AddSim(1, 700);
  MakePool({{"mill-1", sim.DevicePath(), {}}});
  // A non-empty folder that no backup wrote is refused, as by the tool.
  fs::create_directories(pool_->ArchiveFolder("mill-1"));
  // The folder holds this one file and no manifest.
  std::ofstream(fs::path(pool_->ArchiveFolder("mill-1")) / "notes.txt") << "mine";
  const JobStatus j = WaitEnd(Submit(Request(JobKind::Backup, "mill-1")));
  EXPECT_EQ(j.state, JobState::Failed);
  EXPECT_EQ(j.errorCode, 70);
  EXPECT_FALSE(j.error.empty());
  // The machine's record repeats the job's own error after "failed: ", so the two must not drift
  // apart.
  EXPECT_EQ(pool_->Machine("mill-1")->lastBackup->result, "failed: " + j.error);
  EXPECT_EQ(PoolReadAll(fs::path(pool_->ArchiveFolder("mill-1")) / "notes.txt"), "mine");
}

}  // namespace
}  // namespace q418::service::machines::test
