// The archive commands of the File menu against the simulated Q418: back up,
// compare (the hook the compare view fills) and restore, with the folder
// chooser, the restore question, the job's progress window and its Cancel.
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "WindowHarness.h"
#include "archive/LocalNames.h"
#include "archive/Manifest.h"
#include "link/ComQ418.h"
#include "window/ProtocolStatus.h"
#include "window/Settings.h"

namespace q418::window::test {
namespace {

// Drives backup, compare and restore from the real form against a simulated device, with scripted
// answers in place of dialogs. A test starts both through StartWith, queues answers in prompts_,
// then triggers a menu item or its shortcut. The job has ended when that call returns, so the
// folder, the device's files and the recorded prompts can be checked at once. To look at a job
// while it runs, a test uses a QTimer, which fires from the event loop the job keeps running.
// Queued answers are used up, so each further chooser or question needs a new one, and none left
// means cancelled or declined.
class ArchiveWindowTest : public WindowTest {
 protected:
  // Hides the base version to add the recording of status texts. The base must run first because
  // it creates the form; texts shown while it starts are therefore not in statuses_.
  void StartWith(const std::vector<std::pair<std::string, std::string>>& files,
                 const sim::SimulatorOptions& options = {}) {
    WindowTest::StartWith(files, options);
    connect();
  }
  void connect() {
    QObject::connect(form_.get(), &TFileForm::StatusShown,
                     [this](const QString& text) { statuses_ << text; });
  }
  // Key clicks reach the menu shortcuts in an active window, so tests that use them call this
  // first. A failed ASSERT here leaves this helper but not the test that called it.
  void Activate() {
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  }
  // Creates the folder under the test's temporary directory if needed and returns its full path.
  QString Folder(const QString& name) const {
    QDir(tmp_.path()).mkpath(name);
    return tmp_.path() + "/" + name;
  }
  // Makes folder a backup folder of these files (written here too), as a
  // backup would have left it.
  void WriteBackup(const QString& folder, const std::map<std::string, std::string>& files) const {
    archive::Manifest m;
    m.version = "Q418 V2.10 SIM";
    m.date = "2026-12-16T10:45:00Z";
    for (const auto& [name, data] : files) {
      // WriteLocal takes a path relative to the temporary directory, so just the folder's last
      // part is passed on. The folder must therefore lie directly in that directory, as those from
      // Folder do.
      WriteLocal(QFileInfo(folder).fileName() + "/" + QString::fromStdString(name), data);
      archive::ManifestEntry e;
      // Device and local name are the same here, so the names given must be usable as local file
      // names.
      e.deviceName = e.localName = name;
      e.size = static_cast<std::int64_t>(data.size());
      // The digest is taken from the same bytes as the file, as lower-case hex, so manifest and
      // contents agree.
      e.sha256 = QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256)
                     .toHex()
                     .toStdString();
      m.files.push_back(e);
    }
    archive::WriteManifest(folder.toStdString(), m);
  }
  // The device files a backup folder holds: name -> contents.
  std::map<std::string, std::string> FolderFiles(const QString& folder) const {
    std::map<std::string, std::string> files;
    // Hidden files are included so that a leftover temporary or partial copy would show up in the
    // comparison. Subfolders are not listed.
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
      if (f.fileName() == archive::kManifestName) continue;
      QFile in(f.filePath());
      EXPECT_TRUE(in.open(QIODevice::ReadOnly));
      files[f.fileName().toStdString()] = in.readAll().toStdString();
    }
    return files;
  }
  // Counts the commands that begin with "FILE ". The restore tests expect 0 to show that neither a
  // transfer nor any other command on a file reached the device.
  long FileCommands() const {
    const auto cmds = sim_->ReceivedCommands();
    return std::count_if(cmds.begin(), cmds.end(),
                         [](const std::string& c) { return c.rfind("FILE ", 0) == 0; });
  }
  QStringList statuses_;
};

TEST_F(ArchiveWindowTest, MenuHoldsTheThreeEntriesAboveExit) {
  StartWith({});
  QStringList texts;
  for (QAction* a : form_->FileMenu->actions()) texts << (a->isSeparator() ? "-" : a->text());
  // Looks at the last five entries, so entries added further up don't disturb the test.
  const QStringList tail = texts.mid(texts.size() - 5);
  // fromUtf8 is used for the texts with an ellipsis character, which is not ASCII.
  EXPECT_EQ(tail, QStringList({QString::fromUtf8("Back Up to Folder…"),
                               QString::fromUtf8("Compare with Folder…"),
                               QString::fromUtf8("Restore from Folder…"), "-", "Exit"}));
  EXPECT_EQ(form_->BackupItem->shortcut(), QKeySequence("Ctrl+B"));
  EXPECT_EQ(form_->CompareItem->shortcut(), QKeySequence("Ctrl+K"));
  // Restore overwrites files on the device and has no shortcut, so a stray key press can't start
  // it.
  EXPECT_TRUE(form_->RestoreItem->shortcut().isEmpty());
}

TEST_F(ArchiveWindowTest, BackupByShortcutAndMenuKeepsTheFolderAndSumsUp) {
  StartWith({{"PROG1.Q4I", "(ONE)\nG1 X1\n"}, {"EMPTY.Q4U", ""}});
  Activate();
  const QString folder = Folder("backup");
  prompts_->folderAnswers = {folder};
  QTest::keyClick(form_.get(), Qt::Key_B, Qt::ControlModifier);

  // Records the folder each chooser opened at, not the one chosen; empty means no folder was kept
  // before.
  ASSERT_EQ(prompts_->Texts(Shown::Folder), QStringList({""}));  // nothing kept yet
  // The file of zero bytes must be backed up too, not skipped.
  EXPECT_EQ(FolderFiles(folder), (std::map<std::string, std::string>{
                                     {"PROG1.Q4I", "(ONE)\nG1 X1\n"}, {"EMPTY.Q4U", ""}}));
  ASSERT_EQ(prompts_->Texts(Shown::Info).size(), 1u);
  const QString summary = prompts_->Texts(Shown::Info).front();
  EXPECT_TRUE(summary.contains("2 files on the Q418: 0 changed, 2 added, 0 removed")) << summary.toStdString();
  EXPECT_TRUE(summary.contains("No commit: the folder has no git history")) << summary.toStdString();
  // EMPTY.Q4U is file 1 and PROG1.Q4I file 2, although the test lists them the other way round.
  EXPECT_TRUE(statuses_.contains("Backing up PROG1.Q4I (file 2 of 2)..."))
      << statuses_.join(" | ").toStdString();
  EXPECT_EQ(StatusText(), "Ready");
  EXPECT_NE(ReadIni().find("[Archive]\nFolder=" + folder.toStdString() + "\n"), std::string::npos)
      << ReadIni();
  EXPECT_NE(ReadIni().find("COM1="), std::string::npos);  // the file's other keys stay

  // The menu entry: the chooser opens at the kept folder; a changed file shows.
  sim_->PutFile("PROG1.Q4I", "(ONE)\nG1 X2\n");
  // The first answer was used up by the shortcut's run, so the same folder is queued again.
  prompts_->folderAnswers = {folder};
  form_->BackupItem->trigger();
  EXPECT_EQ(prompts_->Texts(Shown::Folder).last(), folder);
  ASSERT_EQ(prompts_->Texts(Shown::Info).size(), 2u);
  // The other file is unchanged and appears in none of the three counts.
  EXPECT_TRUE(prompts_->Texts(Shown::Info).last().contains("1 changed, 0 added, 0 removed"))
      << prompts_->Texts(Shown::Info).last().toStdString();
  EXPECT_EQ(FolderFiles(folder)["PROG1.Q4I"], "(ONE)\nG1 X2\n");
  EXPECT_EQ(RowNames().size(), 2);  // the listing was read again
}

TEST_F(ArchiveWindowTest, CompareEntryReachesTheHookWithTheChosenFolder) {
  StartWith({{"A.Q4I", "a\n"}});
  Activate();
  // Emits the signal by hand, as opening the menu would, because the entry's enabled state is
  // brought up to date at that point.
  emit form_->FileMenu->aboutToShow();
  EXPECT_FALSE(form_->CompareItem->isEnabled());  // no compare view plugged in
  // With no hook set, the shortcut must not even ask for a folder.
  QTest::keyClick(form_.get(), Qt::Key_K, Qt::ControlModifier);
  EXPECT_TRUE(prompts_->Texts(Shown::Folder).isEmpty());

  QStringList compared;
  form_->CompareWithFolder = [&](const QString& folder) { compared << folder; };
  emit form_->FileMenu->aboutToShow();
  EXPECT_TRUE(form_->CompareItem->isEnabled());
  const QString first = Folder("one"), second = Folder("two");
  // Two answers for two runs: the menu entry takes the first, the shortcut the second.
  prompts_->folderAnswers = {first, second};
  form_->CompareItem->trigger();
  QTest::keyClick(form_.get(), Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(compared, QStringList({first, second}));
  // The second chooser opens at the folder the first run chose, so compare keeps its folder just
  // as backup does.
  EXPECT_EQ(prompts_->Texts(Shown::Folder), QStringList({"", first}));

  // A cancelled chooser compares nothing.
  form_->CompareItem->trigger();
  // Both queued answers were used before this third run, so its chooser counts as cancelled and
  // the hook isn't called again.
  EXPECT_EQ(compared.size(), 2);
}

TEST_F(ArchiveWindowTest, RestoreAsksWithCountsBeforeSending) {
  StartWith({{"A.Q4I", "old a\n"}, {"B.Q4I", "b\n"}, {"EXTRA.Q4U", "x\n"}});
  const QString folder = Folder("saved");
  // Against the device, A.Q4I differs, B.Q4I is identical, NEW.Q4I is missing there and EXTRA.Q4U
  // is missing here, so each count below has a file of its own kind.
  WriteBackup(folder, {{"A.Q4I", "new a\n"}, {"NEW.Q4I", "new\n"}, {"B.Q4I", "b\n"}});

  // Declined: nothing is sent.
  prompts_->folderAnswers = {folder};
  // No restore answer is queued, which stands for declining.
  form_->RestoreItem->trigger();
  ASSERT_EQ(prompts_->restoreQuestions.size(), 1u);
  const RestoreQuestion& q = prompts_->restoreQuestions.front();
  EXPECT_EQ(q.folder, folder);
  // Replaced is 2 because B.Q4I counts although its contents are the same. The question carries
  // the counts for both choices, and they differ in the deletion of EXTRA.Q4U alone.
  EXPECT_EQ((std::array{q.keepExtra.replaced, q.keepExtra.added, q.keepExtra.deleted}),
            (std::array{2, 1, 0}));
  EXPECT_EQ((std::array{q.deleteExtra.replaced, q.deleteExtra.added, q.deleteExtra.deleted}),
            (std::array{2, 1, 1}));
  EXPECT_TRUE(q.keepExtra.roomProblem.isEmpty());
  EXPECT_EQ(FileCommands(), 0);
  EXPECT_EQ(StatusText(), "Ready");

  // Accepted with "delete" ticked: the texts name the counts; the device ends as the folder.
  prompts_->folderAnswers = {folder};
  // The first value accepts the restore, the second ticks the deletion of extra files.
  prompts_->restoreAnswers = {{true, true}};
  form_->RestoreItem->trigger();
  // One text after two restores: the declined question was recorded in restoreQuestions but left
  // no text here.
  ASSERT_EQ(prompts_->Texts(Shown::Restore).size(), 1u);
  const QString asked = prompts_->Texts(Shown::Restore).front();
  EXPECT_TRUE(asked.contains("2 files on the Q418 will be replaced\n1 file will be added\n"
                             "1 file will be deleted"))
      << asked.toStdString();
  EXPECT_EQ(sim_->ReadFile("A.Q4I"), "new a\n");
  EXPECT_EQ(sim_->ReadFile("NEW.Q4I"), "new\n");
  EXPECT_FALSE(sim_->ReadFile("EXTRA.Q4U"));
  ASSERT_EQ(prompts_->Texts(Shown::Info).size(), 1u);
  // Three files are sent, the identical B.Q4I among them: a restore doesn't skip files that
  // already match.
  EXPECT_TRUE(prompts_->Texts(Shown::Info).front().contains("3 files sent, 1 file deleted."))
      << prompts_->Texts(Shown::Info).front().toStdString();
  // The window's list must show the device as it is after the restore, without EXTRA.Q4U and with
  // NEW.Q4I.
  EXPECT_EQ(RowNames(), QStringList({"A.Q4I", "B.Q4I", "NEW.Q4I"}));
  EXPECT_EQ(StatusText(), "Ready");
}

TEST_F(ArchiveWindowTest, RestoreWithoutRoomSendsNothing) {
  sim::SimulatorOptions options;
  options.memoryFreeKb = 1;
  StartWith({{"A.Q4I", "a\n"}}, options);
  const QString folder = Folder("big");
  // 5000 bytes against 1 KB free. The file is written without a manifest, so a plain folder can be
  // offered for restore as long as nothing is to be deleted.
  WriteLocal("big/BIG.Q4I", std::string(5000, 'G'));
  prompts_->folderAnswers = {folder};
  // Accepts in spite of the room problem, to show that the job itself refuses and doesn't rely on
  // the user declining.
  prompts_->restoreAnswers = {{true, false}};
  form_->RestoreItem->trigger();
  ASSERT_EQ(prompts_->restoreQuestions.size(), 1u);
  EXPECT_FALSE(prompts_->restoreQuestions.front().keepExtra.roomProblem.isEmpty());
  EXPECT_TRUE(prompts_->Texts(Shown::Restore).front().contains("Not enough room on the Q418"));
  ASSERT_EQ(prompts_->Texts(Shown::Warning).size(), 1u);
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).front().contains("Nothing was sent"));
  EXPECT_EQ(FileCommands(), 0);
  EXPECT_FALSE(sim_->ReadFile("BIG.Q4I"));
}

TEST_F(ArchiveWindowTest, DeletingFromAFolderWithoutAManifestIsRefused) {
  StartWith({{"A.Q4I", "a\n"}, {"B.Q4I", "b\n"}});
  const QString folder = Folder("plain");
  WriteLocal("plain/A.Q4I", "new a\n");
  prompts_->folderAnswers = {folder};
  // Asks for deletion although the question offers none, so the refusal below comes from the job
  // and not from the dialog.
  prompts_->restoreAnswers = {{true, true}};
  form_->RestoreItem->trigger();
  ASSERT_EQ(prompts_->restoreQuestions.size(), 1u);
  // B.Q4I is missing from the folder and would count as extra, but without a manifest the number
  // stays 0.
  EXPECT_EQ(prompts_->restoreQuestions.front().deleteExtra.deleted, 0) << "not offered";
  ASSERT_EQ(prompts_->Texts(Shown::Warning).size(), 1u);
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).front().contains("Restore refused"));
  EXPECT_TRUE(prompts_->Texts(Shown::Warning).front().contains("has no backup manifest"));
  EXPECT_EQ(FileCommands(), 0);
  // The whole restore is refused, not just the deletion: FileCommands is 0, so the new A.Q4I isn't
  // sent either.
  EXPECT_EQ(sim_->FileNames(), (std::vector<std::string>{"A.Q4I", "B.Q4I"}));
}

// The bar follows the whole backup: busy on a first one, whose files' sizes
// nobody knows; the share of the previous backup's sizes on a second one,
// climbing while the files come. Never a bar that reads 0% to the end.
TEST_F(ArchiveWindowTest, BackupProgressBarFollowsTheJob) {
  std::vector<std::pair<std::string, std::string>> files;
  for (char c : std::string("ABC"))
    files.push_back({std::string("PART") + c + ".Q4I", std::string(6000, c) + "\n"});
  sim::SimulatorOptions options;
  // At ten bits per byte this is 11520 bytes a second, and a file has 6001 bytes.
  options.baud = 115200;  // about half a second per file: the bar is seen moving
  StartWith(files, options);
  const QString folder = Folder("progress");
  auto* status = form_->findChild<TProtocolStatus*>();
  ASSERT_NE(status, nullptr);
  struct Bar {
    bool busy;
    int percent;
  };
  std::vector<Bar> seen;  // the bar while a transfer of the job runs
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // Samples while a job and a transfer both run, leaving out the moments before, between and
    // after the files, when the bar may show something else.
    if (status->JobRunning() && form_->Link().TransferInProgress())
      seen.push_back({status->ProgressBusy(), status->ProgressPercent()});
  });
  probe.start(5);

  prompts_->folderAnswers = {folder};
  form_->BackupItem->trigger();
  ASSERT_EQ(FolderFiles(folder).size(), 3u);
  // Without a sample the loop below would pass having checked nothing.
  ASSERT_FALSE(seen.empty());
  for (const Bar& b : seen) EXPECT_TRUE(b.busy) << "a bar at " << b.percent << "% without a size";

  seen.clear();
  // The same folder again: it now holds the first backup, whose sizes give the bar its total.
  prompts_->folderAnswers = {folder};
  form_->BackupItem->trigger();
  probe.stop();
  ASSERT_FALSE(seen.empty());
  int highest = 0;
  for (const Bar& b : seen) {
    EXPECT_FALSE(b.busy);
    highest = std::max(highest, b.percent);
  }
  EXPECT_GT(highest, 0);  // above 0 while the job still ran
  // The first sample must lie below the highest, so a bar that jumps to one value and stays there
  // fails.
  EXPECT_LT(seen.front().percent, highest);
  EXPECT_EQ(prompts_->Texts(Shown::Warning), QStringList());
}

TEST_F(ArchiveWindowTest, CancelDuringBackupKeepsOnlyWholeFiles) {
  sim::SimulatorOptions options;
  // About 3840 bytes a second at ten bits per byte, with 16001 bytes in a file.
  options.baud = 38400;  // about 4 s per file: time to press Cancel mid-transfer
  std::vector<std::pair<std::string, std::string>> files;
  for (char c : std::string("ABCD"))
    files.push_back({std::string("PART") + c + ".Q4I", std::string(16000, c) + "\n"});
  StartWith(files, options);
  const QString folder = Folder("cancelled");
  prompts_->folderAnswers = {folder};

  auto* status = form_->findChild<TProtocolStatus*>();
  ASSERT_NE(status, nullptr);
  QString jobFileWhenCancelled;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // A non-empty jobFileWhenCancelled means Cancel was already pressed, so the timer clicks once
    // at most.
    if (!jobFileWhenCancelled.isEmpty() || !status->isVisible()) return;
    // A get does not know its size: the bytes received tell how far it is.
    if (status->ValueText("Job file:") != "2 of 4" || !form_->Link().TransferInProgress() ||
        status->ValueText("Bytes transferred:").toLongLong() < 2048)
      return;
    // Stored before the click: should the click let the event loop run, the next tick finds it set
    // and doesn't click again.
    jobFileWhenCancelled = status->ValueText("Job file:");
    QTest::mouseClick(status->CancelButton(), Qt::LeftButton);
  });
  probe.start(20);
  form_->BackupItem->trigger();
  probe.stop();

  // Stays empty if the probe never found its moment; the test then stops here, as the backup was
  // not cancelled.
  ASSERT_EQ(jobFileWhenCancelled, "2 of 4");
  EXPECT_FALSE(status->isVisible());
  // The first file whole; nothing of the second, not even a partial copy.
  const auto kept = FolderFiles(folder);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.count("PARTA.Q4I"), 1u);
  // The kept file must equal the device's contents, so a truncated copy under the right name would
  // fail.
  for (const auto& [name, contents] : kept) EXPECT_EQ(sim_->ReadFile(name), contents) << name;
  // A cancelled job reports through a warning, where a finished backup uses an info message.
  ASSERT_EQ(prompts_->Texts(Shown::Warning).size(), 1u)
      << prompts_->Texts(Shown::Warning).join("\n---\n").toStdString();
  const QString summary = prompts_->Texts(Shown::Warning).front();
  EXPECT_TRUE(summary.contains("cancelled")) << summary.toStdString();
  EXPECT_TRUE(summary.contains("No commit: the backup was cancelled")) << summary.toStdString();
}

}  // namespace
}  // namespace q418::window::test
