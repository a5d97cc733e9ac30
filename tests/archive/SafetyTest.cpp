// What the archive must never do: wipe a controller from a wrong or empty
// folder, restore onto another machine, overwrite an operator's edit, empty
// a backup after a controller lost its memory, mix two jobs in one folder,
// or lose track of files and history after an interrupted backup.
#include <sys/stat.h>

#include <map>

#include "archive/FolderLock.h"
#include "archive/GitHistory.h"
#include "archive/LocalNames.h"
#include "tests/archive/ArchiveFixture.h"
#include "tests/support/ScopedEnv.h"

namespace q418::archive::test {
namespace {

// Copies names and contents, so comparing two of these maps shows a file added, lost or altered on
// the device. The dereference relies on the simulator still holding each name it has just listed.
std::map<std::string, std::string> DeviceFiles(sim::Simulator& sim) {
  std::map<std::string, std::string> files;
  for (const auto& n : sim.FileNames()) files[n] = *sim.ReadFile(n);
  return files;
}

// The commands the simulator got since `from` that send, fetch or delete.
std::vector<std::string> ChangingCommands(sim::Simulator& sim, std::size_t from) {
  // `from` is the command count taken just before the action under test, which keeps earlier
  // traffic out of the result. Among FILE commands those ending in W are collected, such as "FILE
  // A.Q4I W"; a FILE command with another ending is passed over.
  std::vector<std::string> out;
  const auto all = sim.ReceivedCommands();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].rfind("FILE", 0) == 0 && all[i].back() == 'W') out.push_back(all[i]);
    if (all[i].rfind("DEL", 0) == 0 || all[i].rfind("ERASE", 0) == 0) out.push_back(all[i]);
  }
  return out;
}

std::string What(const std::exception& e) { return e.what(); }

// Adds to the archive fixture a known starting state, three device files with a clean backup of
// them, and a way to look into the folder's git repository.
class SafetyTest : public ArchiveTest {
 protected:
  // The ASSERT leaves this helper alone, not the test that called it: after a failed backup the
  // test is marked failed but still runs on.
  void ThreeFilesBackedUp() {
    sim_->PutFile("A.Q4I", Program("A", 2000));
    sim_->PutFile("B.Q4I", Program("B", 3000));
    sim_->PutFile("C.Q4I", Program("C", 4000));
    ASSERT_TRUE(Backup(Context(), folder_).Clean());
  }
  // Git's error output is merged into the returned text, so a failing command shows up in the
  // comparison. The folder is put in single quotes, so its path must not contain one.
  std::string Git(const std::string& args) { return Shell("git -C '" + folder_ + "' " + args + " 2>&1"); }
};

// Each row ends either in a refusal or in a restore whose files fail one by one. The checks after
// the try block run on both paths: no changing command was sent and the device's contents are the
// same.
TEST_F(SafetyTest, RestoreFromAWrongOrEmptyFolderChangesNothing) {
  ThreeFilesBackedUp();
  const auto before = DeviceFiles(*sim_);
  const std::string empty = (dir_ / "empty").string();
  fs::create_directories(empty);
  // This manifest still lists three files, but none of them lies beside it. That separates "no
  // manifest" from "a manifest without its files".
  const std::string onlyManifest = (dir_ / "only-manifest").string();
  fs::create_directories(onlyManifest);
  fs::copy_file(fs::path(folder_) / kManifestName, fs::path(onlyManifest) / kManifestName);

  struct Case {
    std::string folder;
    bool deleteExtra;
    std::string refusal;  // empty: the restore runs, each missing file fails
  } cases[] = {
      {empty, true, "has no backup manifest"},
      {onlyManifest, true, "holds no device file"},
      {onlyManifest, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.deleteExtra ? " --delete-extra" : ""));
    const auto commands = sim_->ReceivedCommands().size();
    // A fresh recorder keeps the messages of one case from being counted in the next.
    recorder_ = Recorder();
    try {
      const RestoreResult r = Restore(Context(), PlanRestore(Context(), c.folder, {.deleteExtra = c.deleteExtra}));
      EXPECT_TRUE(c.refusal.empty()) << "not refused";
      EXPECT_EQ(r.failed, (std::vector<std::string>{"A.Q4I", "B.Q4I", "C.Q4I"}));
      for (const auto& f : r.files) EXPECT_EQ(f.linkCode, 11) << f.message;
    } catch (const ArchiveError& e) {
      // With an empty refusal this search succeeds at position 0 whatever the message says. The
      // check after it is what fails the third row if it is refused unexpectedly.
      EXPECT_NE(What(e).find(c.refusal), std::string::npos) << e.what();
      EXPECT_FALSE(c.refusal.empty()) << e.what();
    }
    EXPECT_EQ(ChangingCommands(*sim_, commands), std::vector<std::string>{});
    EXPECT_EQ(DeviceFiles(*sim_), before);
  }

  // One file missing: it fails, the others go back, and nothing is deleted.
  fs::remove(fs::path(folder_) / "C.Q4I");
  // EXTRA.Q4I is on the device but not in the backup, which makes it the one candidate for
  // deletion. One of four files is no majority, so the plan passes without force and the missing
  // C.Q4I is what holds the deletion back.
  sim_->PutFile("EXTRA.Q4I", "x");
  sim_->PutFile("A.Q4I", "changed on the device");
  recorder_ = Recorder();
  const RestoreResult r = Restore(Context(), PlanRestore(Context(), folder_, {.deleteExtra = true}));
  EXPECT_EQ(r.failed, std::vector<std::string>{"C.Q4I"});
  EXPECT_TRUE(sim_->ReadFile("EXTRA.Q4I")) << "not deleted while a file is missing";
  EXPECT_EQ(sim_->ReadFile("A.Q4I"), before.at("A.Q4I"));
  ASSERT_EQ(recorder_.warnings.size(), 1u);
  EXPECT_NE(recorder_.warnings[0].find("nothing deleted"), std::string::npos) << recorder_.warnings[0];
}

TEST_F(SafetyTest, DeletingMostOfTheDeviceNeedsForce) {
  // The backup is taken while the device holds just A.Q4I. The three files put there afterwards
  // are all extra, hence 3 of 4 to delete.
  sim_->PutFile("A.Q4I", "a");
  Backup(Context(), folder_);
  for (const char* name : {"B.Q4I", "C.Q4I", "D.Q4I"}) sim_->PutFile(name, name);
  try {
    PlanRestore(Context(), folder_, {.deleteExtra = true});
    // ADD_FAILURE records a failure and throws nothing, so the handler below cannot swallow it.
    ADD_FAILURE() << "not refused";
  } catch (const ArchiveError& e) {
    EXPECT_NE(What(e).find("would delete 3 of the device's 4 files"), std::string::npos) << e.what();
    EXPECT_NE(What(e).find("--force"), std::string::npos) << e.what();
  }
  const RestoreResult r = Restore(Context(), PlanRestore(Context(), folder_, {.deleteExtra = true, .force = true}));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(sim_->FileNames(), std::vector<std::string>{"A.Q4I"});
}

TEST_F(SafetyTest, RestoreOntoAnotherMachineOrControllerIsRefused) {
  ThreeFilesBackedUp();  // a backup of "mill-3"
  sim_->PutFile("LATHE.Q4I", "the lathe's");
  const auto before = DeviceFiles(*sim_);
  // Same link and same device path, another machine name: the name alone must be enough for the
  // refusal.
  const JobContext lathe{*link_, device_, "lathe", &recorder_, tap_};
  try {
    PlanRestore(lathe, folder_, {.deleteExtra = true});
    ADD_FAILURE() << "not refused";
  } catch (const ArchiveError& e) {
    EXPECT_NE(What(e).find("a backup of the machine mill-3, not of lathe"), std::string::npos) << e.what();
  }
  // From here the controller reports another version than the one in the manifest. The context is
  // mill-3's again, so the name matches and the version is the cause of the refusal.
  SetSimOption([](sim::SimulatorOptions& o) { o.version = "Q418 V3.00 SIM"; });
  try {
    PlanRestore(Context(), folder_);
    ADD_FAILURE() << "not refused";
  } catch (const ArchiveError& e) {
    EXPECT_NE(What(e).find("\"Q418 V2.10 SIM\""), std::string::npos) << e.what();
    EXPECT_NE(What(e).find("\"Q418 V3.00 SIM\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(DeviceFiles(*sim_), before);
  // Both mismatches are in force here, the lathe's name and version V3.00, and one force gets past
  // the two together.
  const RestoreResult forced = Restore(lathe, PlanRestore(lathe, folder_, {.force = true}));
  EXPECT_TRUE(forced.failed.empty());
}

TEST_F(SafetyTest, ABackupOfAnotherMachineDoesNotOverwriteThisOnesFolder) {
  ThreeFilesBackedUp();  // a backup of "mill-3"
  const std::string a = ReadAll(fs::path(folder_) / "A.Q4I");
  // The lathe on the same line now, or the wrong folder named.
  sim_->PutFile("A.Q4I", "the lathe's A");
  // Had the backup run, it would have overwritten A.Q4I and could have removed B.Q4I. The checks
  // below look for both kinds of damage.
  sim_->RemoveFile("B.Q4I");
  const JobContext lathe{*link_, device_, "lathe", &recorder_, tap_};
  try {
    Backup(lathe, folder_);
    ADD_FAILURE() << "not refused";
  } catch (const ArchiveError& e) {
    EXPECT_NE(What(e).find("a backup of the machine mill-3, not of lathe"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadAll(fs::path(folder_) / "A.Q4I"), a);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "B.Q4I"));
  EXPECT_EQ(ReadManifest(folder_)->machine, "mill-3");
  // Asked for: the folder becomes the lathe's.
  EXPECT_EQ(Backup(lathe, folder_, {.force = true}).changed, 1u);
  EXPECT_EQ(ReadManifest(folder_)->machine, "lathe");
}

TEST_F(SafetyTest, TheRoomCheckTrustsTheDeviceNotTheManifest) {
  // 20 * 1024 is 20480 bytes, the number looked for in the manifest below and the 20 KB the plan
  // must need.
  sim_->PutFile("A.Q4I", Program("A", 20 * 1024));
  Backup(Context(), folder_);
  // The device's copy shrank since, and someone edited the manifest's size.
  sim_->PutFile("A.Q4I", "short now");
  std::string manifest = ReadAll(fs::path(folder_) / kManifestName);
  const auto at = manifest.find(" 20480 ");
  ASSERT_NE(at, std::string::npos) << manifest;
  // The seven characters replaced are the five digits and the space on either side; the spaces
  // keep the search from matching part of a longer number.
  manifest.replace(at, 7, " 1099511627776 ");
  WriteAll(fs::path(folder_) / kManifestName, manifest);
  SetSimOption([](sim::SimulatorOptions& o) { o.memoryFreeKb = 5; });

  const auto commands = sim_->ReceivedCommands().size();
  // Planning does not throw for lack of room; it reports it, and Restore refuses the plan. The 20
  // KB needed match the local file, not the manifest's huge number, and exceed the 5 KB free plus
  // 0 released.
  const RestorePlan plan = PlanRestore(Context(), folder_);
  EXPECT_EQ(plan.neededKb, 20);
  EXPECT_EQ(plan.releasedKb, 0) << "the device's copy is 9 bytes";
  EXPECT_FALSE(plan.Fits());
  EXPECT_THROW(Restore(Context(), plan), ArchiveError);
  EXPECT_EQ(ChangingCommands(*sim_, commands), std::vector<std::string>{});
  EXPECT_EQ(sim_->ReadFile("A.Q4I"), "short now");
}

TEST_F(SafetyTest, AnOperatorsEditIsKeptAside) {
  ThreeFilesBackedUp();
  const std::string edit = "%\n(my edit)\nM30\n";
  WriteAll(fs::path(folder_) / "A.Q4I", edit);
  // The first name for a kept edit is already taken, so the new one must move on to ".edited.1"
  // and leave the older edit alone.
  WriteAll(fs::path(folder_) / "A.Q4I.edited", "an older edit");
  sim_->PutFile("B.Q4I", "changed on the device");
  const BackupResult r = Backup(Context(), folder_);
  EXPECT_EQ(r.keptEdits, std::vector<std::string>{"A.Q4I.edited.1"});
  EXPECT_FALSE(r.Clean());
  EXPECT_EQ(ReadAll(fs::path(folder_) / "A.Q4I.edited.1"), edit);
  EXPECT_EQ(ReadAll(fs::path(folder_) / "A.Q4I.edited"), "an older edit");
  ASSERT_FALSE(recorder_.warnings.empty());
  EXPECT_NE(recorder_.warnings.back().find("kept as A.Q4I.edited.1"), std::string::npos)
      << recorder_.warnings.back();
  ExpectFolderMirrorsDevice();
  EXPECT_TRUE(Compare(Context(), folder_).Identical()) << "the kept edit is not a device file";
}

TEST_F(SafetyTest, AControllerThatComesBackEmptyDoesNotEmptyItsBackup) {
  ThreeFilesBackedUp();
  sim_->ClearFiles();
  recorder_ = Recorder();
  const BackupResult r = Backup(Context(), folder_);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_EQ(r.removalsRefused, 3u);
  for (const char* name : {"A.Q4I", "B.Q4I", "C.Q4I"}) EXPECT_TRUE(fs::exists(fs::path(folder_) / name)) << name;
  ASSERT_EQ(recorder_.warnings.size(), 1u);
  EXPECT_NE(recorder_.warnings[0].find("no longer lists 3 of the 3 files"), std::string::npos)
      << recorder_.warnings[0];
  EXPECT_EQ(ReadManifest(folder_)->files.size(), 3u) << "still the backup's own";

  // Two of three gone is more than half: refused too; --force removes them.
  sim_->PutFile("A.Q4I", Program("A", 2000));
  // A.Q4I is back with its old contents, and the refused backup kept all three files in the
  // manifest, so the count is 2 of 3.
  EXPECT_EQ(Backup(Context(), folder_).removalsRefused, 2u);
  const BackupResult forced = Backup(Context(), folder_, {.force = true});
  EXPECT_EQ(forced.removed, 2u);
  ExpectFolderMirrorsDevice();
}

TEST_F(SafetyTest, OneJobAtATimeInAFolder) {
  sim_->PutFile("A.Q4I", "a");
  fs::create_directories(folder_);
  {
    // The lock is held by this same process, so it must also keep out a second job within one
    // process, and the refusal names our own pid. It is released at the end of the block.
    const FolderLock held(folder_);
    try {
      Backup(Context(), folder_);
      ADD_FAILURE() << "a second job ran";
    } catch (const ArchiveError& e) {
      EXPECT_NE(What(e).find("(process " + std::to_string(::getpid()) + ")"), std::string::npos) << e.what();
    }
    EXPECT_THROW(Restore(Context(), PlanRestore(Context(), folder_)), ArchiveError);
    // The window's send from the folder is a job in it too.
    WriteAll(fs::path(folder_) / "B.Q4I", "b");
    const std::size_t before = sim_->ReceivedCommands().size();
    EXPECT_THROW(SendFromFolder(Context(), folder_, {"B.Q4I"}, VerifyLevel::Name), ArchiveError);
    EXPECT_TRUE(ChangingCommands(*sim_, before).empty());
    fs::remove(fs::path(folder_) / "B.Q4I");
  }
  EXPECT_TRUE(Backup(Context(), folder_).Clean()) << "free again";
  EXPECT_FALSE(fs::exists(fs::path(folder_) / kFolderLockName)) << "the lock file goes with the job";
}

TEST_F(SafetyTest, ABackupAfterAKillAdoptsWhatItInstalledAndSweepsItsScratch) {
  // A first backup killed: a scratch folder and one installed file, no manifest.
  sim_->PutFile("A.Q4I", "a1");
  sim_->PutFile("B.Q4I", "b1");
  fs::create_directories(fs::path(folder_) / ".q418-scratch-Xk29aQ" / "sub");
  WriteAll(fs::path(folder_) / ".q418-scratch-Xk29aQ" / "A.Q4I", "half");
  WriteAll(fs::path(folder_) / "A.Q4I", "a1");
  // Killed while its manifest was being written: no manifest yet, only
  // the new one under its work name.
  WriteAll(fs::path(folder_) / ".q418-scratch-manifest-Q1w2E3", "Q418-BACKUP 1\nversion");
  BackupResult r = Backup(Context(), folder_);
  EXPECT_TRUE(r.Clean()) << (r.failed.empty() ? "" : r.failed[0]);
  // A.Q4I already lay in the folder with the device's bytes, yet it counts as added: without a
  // manifest both files are new to the backup.
  EXPECT_EQ(r.added, 2u);
  ExpectFolderMirrorsDevice();

  // A later one killed after installing a changed and a new file.
  sim_->PutFile("A.Q4I", "a2");
  sim_->PutFile("N.Q4I", "n1");
  WriteAll(fs::path(folder_) / "A.Q4I", "a2");
  WriteAll(fs::path(folder_) / "N.Q4I", "n1");
  fs::create_directories(fs::path(folder_) / ".q418-scratch-4Rt0zz");
  r = Backup(Context(), folder_);
  EXPECT_TRUE(r.Clean());
  // The folder and the device already agree on "a2". A.Q4I counts as changed because the last
  // finished manifest still describes "a1".
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.added, 1u);
  EXPECT_TRUE(r.keptEdits.empty()) << "the device's own bytes are no edit";
  ExpectFolderMirrorsDevice();
  for (const auto& e : fs::directory_iterator(folder_))
    EXPECT_NE(e.path().filename().string().rfind(".q418-", 0), 0u) << e.path();
}

TEST_F(SafetyTest, TheHistoryCatchesUpAfterAnInterruptionAndTakesOnlyItsOwnFiles) {
  // The three variables keep the user's and the system's git settings out of the test. They are
  // named objects so that they last until its end.
  const q418::test::ScopedEnv home("HOME", dir_.string());
  const q418::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "config").string());
  const q418::test::ScopedEnv noSystem("GIT_CONFIG_NOSYSTEM", "1");
  sim_->PutFile("A.Q4I", "a1");
  sim_->PutFile("B.Q4I", "b1");
  ASSERT_TRUE(Backup(Context(), folder_, {.createGit = true}).commit);

  // Stopped after it installed a change: nothing committed.
  sim_->PutFile("A.Q4I", "a2");
  sim_->PutFile("B.Q4I", "b2");
  recorder_.cancelWhen = [](const Recorder& r) { return !r.done.empty(); };
  ASSERT_TRUE(Backup(Context(), folder_).cancelled);
  // Without this reset the condition could cancel the later backups too, since the recorder's list
  // is not cleared here.
  recorder_.cancelWhen = nullptr;

  // The operator stages a file of their own meanwhile.
  WriteAll(fs::path(folder_) / "notes.txt", "mine");
  Git("add notes.txt");
  // A stale index lock refuses the commit; the backup after it commits.
  WriteAll(fs::path(folder_) / ".git" / "index.lock", "");
  EXPECT_THROW(Backup(Context(), folder_), GitError);
  fs::remove(fs::path(folder_) / ".git" / "index.lock");

  const BackupResult r = Backup(Context(), folder_);
  ASSERT_TRUE(r.commit) << "the change is committed although this backup found none";
  EXPECT_EQ(Git("show HEAD:A.Q4I"), "a2");
  EXPECT_EQ(Git("show HEAD:B.Q4I"), "b2");
  EXPECT_EQ(Git("ls-tree --name-only HEAD"), "A.Q4I\nB.Q4I\n" + std::string(kManifestName) + "\n");
  // This is the whole status output, so it also shows that the backup's own files are committed
  // and unmodified.
  EXPECT_EQ(Git("status --porcelain"), "A  notes.txt\n") << "the operator's file staged as before";
  const auto manifest = ReadManifest(folder_);
  ASSERT_TRUE(manifest);
  for (const auto& e : manifest->files) EXPECT_TRUE(e.verified) << e.deviceName;
  EXPECT_FALSE(Backup(Context(), folder_).commit) << "nothing left to commit";

  Git("commit -q -m mine");
  Git("checkout -q --detach");
  sim_->PutFile("A.Q4I", "a3");
  try {
    Backup(Context(), folder_);
    ADD_FAILURE() << "committed onto a detached HEAD";
  } catch (const GitError& e) {
    EXPECT_NE(What(e).find("detached"), std::string::npos) << e.what();
  }
}

TEST_F(SafetyTest, CompareAndRestoreLeaveTheOperatorsFilesAlone) {
  ThreeFilesBackedUp();
  // "b.q4i" differs from B.Q4I in case alone and must count as the operator's file. This needs a
  // case-sensitive file system; elsewhere the write would replace the backup's B.Q4I.
  for (const char* name : {"notes.txt", "A.bak", "setup-sheet.pdf", "b.q4i"}) WriteAll(fs::path(folder_) / name, name);
  EXPECT_TRUE(Compare(Context(), folder_).Identical());
  const auto commands = sim_->ReceivedCommands().size();
  const RestoreResult r = Restore(Context(), PlanRestore(Context(), folder_));
  EXPECT_TRUE(r.failed.empty());
  // The folder and the device were identical, yet the three files are sent: a restore does not
  // skip equal ones. The exact list also rules out deletions and the operator's files.
  EXPECT_EQ(ChangingCommands(*sim_, commands),
            (std::vector<std::string>{"FILE A.Q4I W", "FILE B.Q4I W", "FILE C.Q4I W"}));
}

TEST_F(SafetyTest, GoneFilesThatAreNoLongerPlainFilesAreNotReportedRemoved) {
  sim_->PutFile("A.Q4I", "a");
  sim_->PutFile("B.Q4I", "b");
  sim_->PutFile("C.Q4I", "c");
  Backup(Context(), folder_);
  fs::remove(fs::path(folder_) / "B.Q4I");
  // The link stands where the backup's B.Q4I was. One of three files gone is below the half that
  // needs force, so the removal is tried and stops at the link, while the manifest still drops the
  // entry.
  fs::create_symlink("A.Q4I", fs::path(folder_) / "B.Q4I");
  sim_->RemoveFile("B.Q4I");
  recorder_ = Recorder();
  const BackupResult r = Backup(Context(), folder_);
  EXPECT_EQ(r.removed, 0u);
  ASSERT_EQ(recorder_.warnings.size(), 1u);
  EXPECT_NE(recorder_.warnings[0].find("no longer a plain file"), std::string::npos) << recorder_.warnings[0];
  EXPECT_TRUE(fs::is_symlink(fs::path(folder_) / "B.Q4I"));
  EXPECT_EQ(ReadManifest(folder_)->FindDevice("B.Q4I"), nullptr);
}

TEST_F(SafetyTest, TheCommitSubjectNamesThePortOnce) {
  const q418::test::ScopedEnv home("HOME", dir_.string());
  const q418::test::ScopedEnv noSystem("GIT_CONFIG_NOSYSTEM", "1");
  sim_->PutFile("A.Q4I", "a");
  // With an empty machine name the subject falls back to the device path, which must then appear
  // once and not again as the port.
  const JobContext byPort{*link_, device_, "", &recorder_, tap_};
  EXPECT_EQ(Backup(byPort, folder_, {.createGit = true}).commitMessage,
            "Backup of " + device_ + " (Q418 V2.10 SIM): 1 files, 0 changed, 1 added, 0 removed");
}

}  // namespace
}  // namespace q418::archive::test
