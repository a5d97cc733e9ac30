// Backups end to end: the folder mirrors the device, the manifest describes
// it, the operator's files are never touched, a failed file keeps its old
// version, and a git folder gets one commit per backup that changed something.
#include <QCryptographicHash>

#include "archive/GitHistory.h"
#include "archive/LocalNames.h"
#include "tests/archive/ArchiveFixture.h"
#include "tests/support/ScopedEnv.h"

namespace q418::archive::test {
namespace {

// Hashes the raw bytes and gives lower-case hex, 64 characters. The tests compare it with the
// manifest's sha256, so the expected digest comes from the data put on the device and not from the
// archive code under test.
std::string Sha256(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Directory iteration has no defined order, so the names are sorted by byte value before a test
// compares them with a literal list. Entries of every type are named, which lets a stray folder or
// temporary file show up as well; the contents of subfolders are not.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ArchiveTest, BackupMirrorsTheDeviceWithManifestAndProgress) {
  const std::string big = Program("BIG", 200 * 1024);
  sim_->PutFile("PROG1.Q4I", Program("ONE", 3000));
  // The byte 0xC9 is "É" in ISO 8859-1. It stands both in the name and in the program text,
  // because a backup treats the two differently: the name is converted for the file system, the
  // contents are not.
  sim_->PutFile("CAF\xC9.Q4I", "%\n(CAF\xC9 AU LAIT)\nM30\n");
  sim_->PutFile("EMPTY.Q4I", "");
  sim_->PutFile("BIG.Q4I", big);
  sim_->PutFile("SETUP.INI", "[Axis]\nX=1\n");

  const BackupResult first = Backup(Context(), folder_);
  EXPECT_EQ(first.deviceFiles, 5u);
  EXPECT_EQ(first.added, 5u);
  EXPECT_TRUE(first.failed.empty());
  EXPECT_FALSE(first.git);
  ExpectFolderMirrorsDevice();
  // The contents still hold the single byte 0xC9 although the file's name now has the two bytes
  // 0xC3 0x89. Converting the contents too would change the program and its digest.
  EXPECT_EQ(ReadAll(fs::path(folder_) / "CAF\xC3\x89.Q4I"), "%\n(CAF\xC9 AU LAIT)\nM30\n")
      << "the ISO 8859-1 name in the file system's UTF-8";
  EXPECT_EQ(FolderNames(folder_),
            (std::vector<std::string>{"BIG.Q4I", "CAF\xC3\x89.Q4I", "EMPTY.Q4I", "PROG1.Q4I",
                                      kManifestName, "SETUP.INI"}))
      << "nothing else left behind";

  const auto manifest = ReadManifest(folder_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "Q418 V2.10 SIM");
  EXPECT_EQ(manifest->memorySizeKb, 512);
  EXPECT_EQ(manifest->port, device_);
  EXPECT_EQ(manifest->machine, "mill-3");
  // The lookup key is the name in the device's own bytes; the UTF-8 form is found only in
  // localName.
  const ManifestEntry* cafe = manifest->FindDevice("CAF\xC9.Q4I");
  ASSERT_NE(cafe, nullptr) << "the device's own bytes";
  EXPECT_EQ(cafe->localName, "CAF\xC3\x89.Q4I");
  // The content text is what stands between the parentheses in the program's second line, again in
  // the device's bytes.
  EXPECT_EQ(cafe->content, "CAF\xC9 AU LAIT");
  const ManifestEntry* bigEntry = manifest->FindDevice("BIG.Q4I");
  ASSERT_NE(bigEntry, nullptr);
  EXPECT_EQ(bigEntry->size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(bigEntry->sha256, Sha256(big));
  EXPECT_EQ(manifest->FindDevice("EMPTY.Q4I")->size, 0);

  // Without a previous manifest no size is known: "unknown", never 0.
  ASSERT_FALSE(recorder_.progress.empty());
  // Set when a report shows BIG partly transferred. Without it the loop would also pass if
  // progress came only before and after each file.
  bool bigInFlight = false;
  std::int64_t lastJobBytes = 0;
  // Each report must keep these rules: the file count is fixed at 5, the index runs from 1 to 5
  // and not from 0, and the job's byte count never goes back, not even when the next file starts.
  for (const auto& p : recorder_.progress) {
    EXPECT_EQ(p.fileCount, 5u);
    EXPECT_GE(p.fileIndex, 1u);
    EXPECT_LE(p.fileIndex, 5u);
    EXPECT_FALSE(p.jobBytes.Known());
    EXPECT_FALSE(p.timeLeft);
    EXPECT_GE(p.jobBytesDone, lastJobBytes);
    lastJobBytes = p.jobBytesDone;
    if (p.fileBytes.Known()) {
      EXPECT_EQ(p.fileBytesDone, *p.fileBytes.bytes) << "known only once done";
    }
    if (p.deviceName == "BIG.Q4I" && !p.fileBytes.Known() && p.fileBytesDone > 0) bigInFlight = true;
  }
  EXPECT_TRUE(bigInFlight) << "bytes reported during the transfer, its size unknown";
  std::int64_t total = 0;
  // The expected end value is summed from the simulator's own copies, so the last report must
  // account for the bytes of all five files, with the empty one adding 0.
  for (const auto& name : sim_->FileNames()) total += static_cast<std::int64_t>(sim_->ReadFile(name)->size());
  EXPECT_EQ(recorder_.progress.back().jobBytesDone, total);

  // Again: nothing changed, and the previous sizes are the job's estimate.
  recorder_ = Recorder();
  const BackupResult second = Backup(Context(), folder_);
  EXPECT_FALSE(second.Changed());
  for (const auto& f : second.files) EXPECT_EQ(f.kind, FileOutcome::Kind::Unchanged) << f.deviceName;
  ASSERT_FALSE(recorder_.progress.empty());
  // The first report is taken on purpose: the estimate has to be there from the start of the job,
  // not only once some files are done.
  const auto& p = recorder_.progress.front();
  ASSERT_TRUE(p.jobBytes.Known());
  EXPECT_TRUE(p.jobBytes.estimate);
  // Nothing changed on the device, so the estimate made from the previous sizes must equal the
  // bytes counted at the end of this run.
  EXPECT_EQ(*p.jobBytes.bytes, recorder_.progress.back().jobBytesDone);
  ExpectFolderMirrorsDevice();
}

TEST_F(ArchiveTest, TheOperatorsFilesAreNeverRemovedOrReplaced) {
  fs::create_directories(folder_);
  WriteAll(fs::path(folder_) / "notes.txt", "mine");  // has a device name's shape
  WriteAll(fs::path(folder_) / "README", "mine too");
  sim_->PutFile("PROG1.Q4I", "one");
  sim_->PutFile("PROG2.Q4I", "two");

  // The call must throw, so the line after it is reached only when the folder was accepted. The
  // message has to name --force, the way for the operator to go on.
  try {
    Backup(Context(), folder_);
    ADD_FAILURE() << "a folder without a manifest was used";
  } catch (const ArchiveError& e) {
    EXPECT_NE(std::string(e.what()).find("--force"), std::string::npos) << e.what();
  }
  // The refusal has to come before the first write: neither a manifest nor a device file may be
  // left in the folder.
  EXPECT_FALSE(fs::exists(fs::path(folder_) / kManifestName));
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "PROG1.Q4I"));

  Backup(Context(), folder_, {.force = true});
  ExpectFolderMirrorsDevice();

  // PROG2 leaves the device; the operator drops in a file that the device
  // then gets under the same name.
  sim_->RemoveFile("PROG2.Q4I");
  // This file is on disk but not in the manifest, and that is what marks it as the operator's and
  // not the backup's.
  WriteAll(fs::path(folder_) / "NEW.Q4I", "operator's");
  sim_->PutFile("NEW.Q4I", "device's");
  recorder_ = Recorder();
  const BackupResult r = Backup(Context(), folder_);
  // PROG2 is listed in the manifest of the forced backup, so it is the backup's own file and may
  // be removed once the device no longer has it.
  EXPECT_EQ(r.removed, 1u);
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "PROG2.Q4I"));
  // The clash of names is reported as a failed file. The device's version is not stored, and the
  // operator's text stays as it was.
  EXPECT_EQ(r.failed, std::vector<std::string>{"NEW.Q4I"});
  EXPECT_EQ(ReadAll(fs::path(folder_) / "NEW.Q4I"), "operator's");
  EXPECT_EQ(ReadAll(fs::path(folder_) / "notes.txt"), "mine");
  EXPECT_EQ(ReadAll(fs::path(folder_) / "README"), "mine too");
  const auto manifest = ReadManifest(folder_);
  ASSERT_TRUE(manifest);
  // An entry would turn the operator's file into one the backup owns, and a later backup could
  // then remove it as it did PROG2.
  EXPECT_EQ(manifest->FindDevice("NEW.Q4I"), nullptr) << "not the backup's file";
  EXPECT_NE(manifest->FindDevice("PROG1.Q4I"), nullptr);
}

TEST_F(ArchiveTest, AFileThatFailsKeepsItsPreviousVersion) {
  const std::string oldB = Program("OLD", 5000);
  sim_->PutFile("A.Q4I", "a1");
  sim_->PutFile("B.Q4I", oldB);
  sim_->PutFile("C.Q4I", "c1");
  Backup(Context(), folder_);

  sim_->PutFile("A.Q4I", "a2");
  sim_->PutFile("B.Q4I", Program("NEW", 5000));
  // Set after the first backup, so that an older version of B exists to be kept when its next read
  // fails.
  SetSimOption([](sim::SimulatorOptions& o) { o.failReadOf = {"B.Q4I"}; });
  recorder_ = Recorder();
  const BackupResult r = Backup(Context(), folder_);
  EXPECT_EQ(r.failed, std::vector<std::string>{"B.Q4I"});
  // Only A counts as changed. B differs on the device too, but it is counted under failed.
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(ReadAll(fs::path(folder_) / "A.Q4I"), "a2") << "the others go on";
  EXPECT_EQ(ReadAll(fs::path(folder_) / "B.Q4I"), oldB);
  EXPECT_EQ(FolderNames(folder_),
            (std::vector<std::string>{"A.Q4I", "B.Q4I", "C.Q4I", kManifestName}))
      << "no partial file anywhere in the folder";
  const auto failed = std::find_if(recorder_.done.begin(), recorder_.done.end(),
                                   [](const FileOutcome& f) { return f.deviceName == "B.Q4I"; });
  ASSERT_NE(failed, recorder_.done.end());
  EXPECT_EQ(failed->kind, FileOutcome::Kind::Failed);
  EXPECT_EQ(failed->linkCode, 3) << failed->message;
  const auto manifest = ReadManifest(folder_);
  ASSERT_TRUE(manifest);
  const ManifestEntry* b = manifest->FindDevice("B.Q4I");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->verified) << "the old version, unchecked by this backup";
  // The digest still belongs to the old bytes, so the entry goes on describing the file that is
  // really in the folder.
  EXPECT_EQ(b->sha256, Sha256(oldB));
  EXPECT_TRUE(manifest->FindDevice("A.Q4I")->verified);

  SetSimOption([](sim::SimulatorOptions& o) { o.failReadOf.clear(); });
  const BackupResult again = Backup(Context(), folder_);
  EXPECT_TRUE(again.failed.empty());
  // A was stored by the run in which B failed, so B alone is left to change now.
  EXPECT_EQ(again.changed, 1u);
  ExpectFolderMirrorsDevice();
}

TEST_F(ArchiveTest, ACancelledBackupStopsBetweenFilesAndKeepsWhatIsDone) {
  for (const char* name : {"A.Q4I", "B.Q4I", "C.Q4I"}) sim_->PutFile(name, name);
  // True as soon as one file is finished. The backup therefore ends with A complete and B never
  // stored.
  recorder_.cancelWhen = [](const Recorder& r) { return !r.done.empty(); };
  const BackupResult r = Backup(Context(), folder_);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.added, 1u);
  EXPECT_EQ(ReadAll(fs::path(folder_) / "A.Q4I"), "A.Q4I");
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "B.Q4I"));
  const auto manifest = ReadManifest(folder_);
  ASSERT_TRUE(manifest);
  // The manifest is written for a cancelled backup too and lists only the file that was stored, so
  // A is known as the backup's own in the next run.
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0].deviceName, "A.Q4I");

  // A file gone from the device stays the backup's own through a stopped
  // backup, so the next complete one still removes it.
  recorder_.cancelWhen = nullptr;
  ASSERT_FALSE(Backup(Context(), folder_).cancelled);
  ASSERT_TRUE(sim_->RemoveFile("C.Q4I"));
  // The earlier runs left outcomes in this list. Without clearing it the condition below would
  // hold from the start and the backup would stop before its first file.
  recorder_.done.clear();
  recorder_.cancelWhen = [](const Recorder& r) { return !r.done.empty(); };
  ASSERT_TRUE(Backup(Context(), folder_).cancelled);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "C.Q4I"));
  // The entry must outlive the cancelled run. Without it C would look like a file of the
  // operator's, and the complete backup below would leave it in place.
  ASSERT_TRUE(ReadManifest(folder_)->FindDevice("C.Q4I"));
  recorder_.cancelWhen = nullptr;
  EXPECT_EQ(Backup(Context(), folder_).removed, 1u);
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "C.Q4I"));
  ExpectFolderMirrorsDevice();
}

TEST_F(ArchiveTest, GitHistoryHasOneCommitPerBackupThatChangedSomething) {
  // No user identity anywhere: the program's own.
  const q418::test::ScopedEnv home("HOME", dir_.string());
  // Together with HOME and GIT_CONFIG_NOSYSTEM this keeps git from reading the user's or the
  // system's configuration, which could supply another author name. The objects are named so that
  // they last until the end of the test; an unnamed one would be destroyed at the end of its own
  // statement.
  const q418::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "config").string());
  const q418::test::ScopedEnv noSystem("GIT_CONFIG_NOSYSTEM", "1");
  sim_->PutFile("A.Q4I", "a1");
  sim_->PutFile("B.Q4I", "b1");
  sim_->PutFile("C.Q4I", "c1");
  const std::string git = "git -C '" + folder_ + "' ";

  // A backup folder that becomes a repository: its files are the first commit.
  Backup(Context(), folder_);
  // No device file changed since the plain backup before it, yet a commit is expected, because the
  // new repository has none that holds these files.
  const BackupResult first = Backup(Context(), folder_, {.createGit = true});
  ASSERT_TRUE(first.commit);
  EXPECT_EQ(first.commitMessage,
            "Backup of mill-3 (" + device_ + ", Q418 V2.10 SIM): 3 files, no change since the last backup");
  EXPECT_TRUE(IsGitWorkTree(folder_));

  const BackupResult unchanged = Backup(Context(), folder_);
  EXPECT_TRUE(unchanged.git) << "a git work tree needs no --git";
  EXPECT_FALSE(unchanged.commit);

  sim_->PutFile("A.Q4I", "a2");
  sim_->RemoveFile("B.Q4I");
  sim_->PutFile("D.Q4I", "d1");
  // A is changed, B is gone and D is new, so the total stays at three: 3 - 1 + 1.
  const BackupResult changed = Backup(Context(), folder_);
  ASSERT_TRUE(changed.commit);

  // The log lists the newest commit first. Three backups ran in git mode but only two lines
  // appear, since the unchanged one made no commit.
  EXPECT_EQ(Shell(git + "log --format=%s"),
            "Backup of mill-3 (" + device_ + ", Q418 V2.10 SIM): 3 files, 1 changed, 1 added, 1 removed\n"
            "Backup of mill-3 (" + device_ + ", Q418 V2.10 SIM): 3 files, no change since the last backup\n");
  EXPECT_EQ(Shell(git + "log -1 --format=%H"), *changed.commit + "\n");
  EXPECT_EQ(Shell(git + "log -1 --format=%an"), "Q418 File Manager\n");
  // Porcelain status also lists untracked files, so empty output means that the manifest and the
  // new D were committed as well.
  EXPECT_EQ(Shell(git + "status --porcelain"), "") << "a clean work tree";
  EXPECT_EQ(Shell(git + "ls-files"), "A.Q4I\nC.Q4I\nD.Q4I\n" + std::string(kManifestName) + "\n");
}

}  // namespace
}  // namespace q418::archive::test
