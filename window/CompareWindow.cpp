/*
 * Shows a folder and the Q418 side by side, file by file, and copies selected files either way.
 * Each job goes through RunJob, which holds the main window's commands, marks the window as
 * running and hands the job an observer; compared rows come back through that observer into
 * entries_, keyed by device name, and each list item carries the same key. Get and Send update the
 * entries from the job's outcomes instead of comparing again. The jobs pump the event loop, so
 * Stop and Close can be clicked during one: they set flags, and the window closes after the job
 * has ended.
 */
#include "window/CompareWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "archive/ArchiveJobs.h"
#include "archive/Manifest.h"
#include "link/ComQ418.h"
#include "window/DeviceText.h"
#include "window/DiffPane.h"
#include "window/FileFormState.h"
#include "window/FileManager.h"
#include "window/FontScale.h"
#include "window/Settings.h"

namespace q418::window {

namespace {

// The values are the column indexes of RowList, so their order must match the header labels set in
// BuildControls.
enum Column { kName, kExt, kContent, kStatus };

// Splits at the first dot: "A.Q4I" gives "A" and "Q4I". A name without a dot is all name, with an
// empty extension.
QString DevicePart(const std::string& deviceName, bool extension) {
  const auto dot = deviceName.find('.');
  if (dot == std::string::npos) return extension ? QString() : FromDevice(deviceName);
  return FromDevice(extension ? deviceName.substr(dot + 1) : deviceName.substr(0, dot));
}

}  // namespace

// The job's reports, on the GUI thread, between or during transfers.
class TCompareWindow::Observer : public archive::JobObserver {
 public:
  explicit Observer(TCompareWindow& window) : window_(window) {}
  void OnProgress(const archive::JobProgress& p) override {
    window_.ShowProgress(p.fileIndex, p.fileCount, p.deviceName);
  }
  void OnCompared(const archive::CompareRow& row) override { window_.AddRow(row); }
  void OnWarning(const std::string& text) override { warnings.push_back(text); }
  // StopClick sets this flag from the event loop while the job is running; the job reads it here.
  bool CancelRequested() override { return window_.stopRequested_; }

  std::vector<std::string> warnings;

 private:
  TCompareWindow& window_;
};

// The main window's commands are disabled while a job of this window runs,
// unless its caller (a menu command) has already disabled them.
struct TCompareWindow::CommandsHeld {
  // Remembers whether the commands were enabled on entry. Only then are they disabled and later
  // enabled again, so a caller that had disabled them finds them still disabled afterwards.
  explicit CommandsHeld(TFileForm& form) : form_(form), held_(form.FileMenu->isEnabled()) {
    if (held_) form_.DisableCommands();
  }
  ~CommandsHeld() {
    if (held_) form_.EnableCommands();
  }
  CommandsHeld(const CommandsHeld&) = delete;
  CommandsHeld& operator=(const CommandsHeld&) = delete;

 private:
  TFileForm& form_;
  bool held_;
};

TCompareWindow::TCompareWindow(TFileForm& form, const QString& folder)
    : QMainWindow(&form),
      form_(form),
      folder_(folder),
      folderPath_(QFile::encodeName(folder).toStdString()) {
  // Closing deletes the window, which is why closeEvent refuses to close while a job is still
  // using it.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Compare with " + folder);
  setFont(form.font());
  BuildControls();
}

TCompareWindow::~TCompareWindow() = default;

void TCompareWindow::BuildControls() {
  const GeometryScale& scale = form_.Scale();
  RowList = new QTreeWidget(this);
  RowList->setFont(form_.DirList->font());
  RowList->setColumnCount(4);
  RowList->setHeaderLabels({"Name", "Ext.", "Content", "Status"});
  RowList->headerItem()->setTextAlignment(kExt, Qt::AlignCenter);
  RowList->setRootIsDecorated(false);
  RowList->setItemsExpandable(false);
  RowList->setUniformRowHeights(true);
  RowList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  RowList->setSelectionBehavior(QAbstractItemView::SelectRows);
  RowList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // With sorting on, a row can move when it is added or its text changes. Rows are therefore
  // looked up by the device name stored in them, not by a remembered index.
  RowList->setSortingEnabled(true);
  RowList->sortByColumn(kName, Qt::AscendingOrder);
  // The marks as tall as the list's text, so that they grow with the fonts.
  const QFontMetrics list(RowList->font());
  const int mark = list.height();
  RowList->setIconSize(QSize(mark, mark));
  // The last column must hold the longest status word beside its mark. With a style metric of 2
  // the margin is (2 + 1) * 2 = 6; a widest word of 100 pixels and a mark of 15 then give 100 + 15
  // + 18 = 133. The header word sets the lower limit.
  int statusWidth = 0;
  for (CompareStatus s : {CompareStatus::Same, CompareStatus::Changed, CompareStatus::OnlyOnDevice,
                          CompareStatus::OnlyInFolder, CompareStatus::Failed})
    statusWidth = std::max(statusWidth, list.horizontalAdvance(StatusText(s)));
  const int margin =
      (RowList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, RowList) + 1) * 2;
  statusWidth += mark + margin * 3;
  statusWidth = std::max(statusWidth, list.horizontalAdvance("Status") + margin * 2 + 16);
  RowList->setColumnWidth(kName, scale.ListWidth(90));
  RowList->setColumnWidth(kExt, scale.ListWidth(60));
  RowList->setColumnWidth(kContent, scale.ListWidth(151));
  RowList->setColumnWidth(kStatus, statusWidth);
  RowList->header()->setStretchLastSection(true);
  const int scrollBar = RowList->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, RowList);
  // All four columns fit without scrolling sideways, even with the vertical scroll bar showing,
  // which is given at least 18 pixels.
  RowList->setMinimumWidth(scale.ListWidth(90) + scale.ListWidth(60) + scale.ListWidth(151) +
                           statusWidth + RowList->frameWidth() * 2 + std::max(18, scrollBar));
  // Room for sixteen rows and the header: a small controller's whole memory.
  const int rowHeight = std::max(mark, list.height()) + 4;
  RowList->setMinimumHeight(rowHeight * 17 + RowList->frameWidth() * 2 + 4);
  connect(RowList, &QTreeWidget::itemSelectionChanged, this, [this] {
    ShowSelected();
    UpdateButtons();
  });

  HideSameBox = new QCheckBox("Hide identical files", this);
  // Checked before the signal is connected: ApplyFilter ends in UpdateButtons, and the buttons are
  // not created until further down.
  HideSameBox->setChecked(true);
  connect(HideSameBox, &QCheckBox::toggled, this, [this] { ApplyFilter(); });

  DiffTitle = new QLabel(this);
  DiffPane = new TDiffPane(this);
  // Twelve lines of the diff: a change with its context.
  DiffPane->setMinimumHeight(QFontMetrics(DiffPane->font()).lineSpacing() * 12 +
                             DiffPane->frameWidth() * 2 + 8);
  auto* diffBox = new QWidget(this);
  auto* diffLayout = new QVBoxLayout(diffBox);
  diffLayout->setContentsMargins(0, 0, 0, 0);
  diffLayout->addWidget(DiffTitle);
  diffLayout->addWidget(DiffPane);

  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(RowList);
  split->addWidget(diffBox);
  split->setChildrenCollapsible(false);

  // The click handler captures this and click by value, because it outlives this function; scale
  // is used only while the button is being made.
  const auto button = [this, &scale](const QString& caption, void (TCompareWindow::*click)()) {
    auto* b = new QPushButton(caption, this);
    b->setMinimumWidth(scale.FormWidth(80));
    connect(b, &QPushButton::clicked, this, [this, click] { (this->*click)(); });
    return b;
  };
  GetCmd = button("Get from Q418", &TCompareWindow::GetFromQ418Click);
  SendCmd = button("Send to Q418", &TCompareWindow::SendToQ418Click);
  StopCmd = button("Stop", &TCompareWindow::StopClick);
  CloseCmd = new QPushButton("Close", this);
  CloseCmd->setMinimumWidth(scale.FormWidth(80));
  // Goes through closeEvent, so Close during a job first stops the job.
  connect(CloseCmd, &QPushButton::clicked, this, &QWidget::close);
  GetCmd->setToolTip("The folder takes the Q418's version of the selected files");
  SendCmd->setToolTip("The Q418 takes the folder's version of the selected files");

  SummaryText = new QLabel(this);
  SummaryText->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* top = new QHBoxLayout;
  top->addWidget(HideSameBox);
  top->addStretch(1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {GetCmd, SendCmd, StopCmd}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(CloseCmd);
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* main = new QVBoxLayout(central);
  main->addLayout(top);
  main->addWidget(split, 1);
  main->addWidget(SummaryText);
  main->addLayout(buttons);

  // Needs the three job buttons to exist. With nothing selected and no job running, all three
  // start disabled.
  UpdateButtons();
  DiffPane->ShowNote("Select a changed file to see its differences.");
  resize(sizeHint());
}

// ---- Jobs ------------------------------------------------------------------

void TCompareWindow::RunJob(const std::function<void(const archive::JobContext&)>& body) {
  // Declared first and so destroyed last: the main window's commands come back after running_ has
  // been cleared.
  const CommandsHeld held(form_);
  running_ = true;
  // A stop left over from an earlier job would cancel this one at its first check.
  stopRequested_ = false;
  UpdateButtons();
  Observer observer(*this);
  // For ComNumber 3 the port is named "COM3".
  const archive::JobContext context{
      form_.Link(), "COM" + std::to_string(ComNumber), {}, &observer, nullptr};
  try {
    // If the body throws, the rest of it and the refresh below are skipped, and the catch clauses
    // show the failure. RunJob then returns normally, so a caller that must know whether its body
    // finished keeps a flag of its own, as CompareFiles does with done.
    body(context);
    // Every job reads the whole listing into the link, and a send changes
    // the Q418's memory: the main window reads its figures and its own
    // filter's rows again.
    form_.RefreshListing(FilterIndex);
    // Warnings are gathered during the job and shown in one box, so that they do not interrupt the
    // transfers.
    if (!observer.warnings.empty()) {
      QStringList lines;
      for (const auto& w : observer.warnings) lines << MessageText(w);
      form_.Dialogs().Information(this, lines.join("\r\n"));
    }
  } catch (const link::EComQ418& e) {
    // The link's own exception is caught first because its text also depends on whether the port
    // was lost.
    Fail(LinkFailureText(e, form_.Link().PortLost()));
  } catch (const std::exception& e) {
    Fail(MessageText(e.what()));
  }
  // Must be false before the caller reaches ClosePending, or closeEvent would refuse the close
  // once more.
  running_ = false;
  UpdateButtons();
}

// Carries out a close that closeEvent put off. It is the last call of each job method, since the
// window is deleted after it closes.
void TCompareWindow::ClosePending() {
  if (closePending_) close();
}

void TCompareWindow::Fail(const QString& text) {
  SummaryText->setText(text);
  form_.Dialogs().Warning(this, text);
  form_.ShowStatus(text);
}

void TCompareWindow::CompareFiles() {
  if (running_) return;
  entries_.clear();
  // An empty map makes AddRow take the content texts afresh at the first row of the new compare.
  deviceContents_.clear();
  RowList->clear();
  stopped_ = false;
  DiffTitle->clear();
  DiffPane->ShowNote("Select a changed file to see its differences.");
  SummaryText->setText("Reading the file list...");
  // The manifest's content texts stand for files the Q418 does not hold; a
  // damaged manifest fails the compare itself, with its own message.
  manifest_.reset();
  try {
    // A folder without a manifest leaves manifest_ empty, and files missing from the Q418 then
    // show no content text.
    if (auto m = archive::ReadManifest(folderPath_))
      manifest_ = std::make_unique<archive::Manifest>(*m);
  } catch (const std::exception&) {
  }
  bool done = false;
  RunJob([&](const archive::JobContext& context) {
    const archive::CompareResult result = archive::Compare(context, folderPath_, {true});
    // A cancelled compare still counts as done: the rows received so far stay and the summary is
    // marked as stopped. After an exception done stays false, and the failure text keeps its place
    // in the summary line.
    stopped_ = result.cancelled;
    done = true;
  });
  if (done) ShowSummary();
  ClosePending();
}

void TCompareWindow::StopClick() {
  if (!running_) return;
  // The flag stops the job at its next check; the abort below spares it waiting for the end of the
  // current file. running_ is left to RunJob, since the job is still on the stack here.
  stopRequested_ = true;
  if (form_.Link().TransferInProgress()) form_.Link().AbortTransfer();
}

// Used both to enable the buttons and to collect what a click acts on, so the two agree. The
// pointers lead into entries_ and must not be kept after it is cleared.
std::vector<const archive::CompareRow*> TCompareWindow::SelectedRows(
    bool (*eligible)(CompareStatus)) const {
  std::vector<const archive::CompareRow*> rows;
  for (QTreeWidgetItem* item : RowList->selectedItems()) {
    // The filter can hide a row that is still selected; a job must not act on a file the user
    // cannot see.
    if (item->isHidden()) continue;
    const CompareEntry* entry =
        Entry(item->data(kName, kDeviceNameRole).toByteArray().toStdString());
    if (entry && eligible(entry->row.status)) rows.push_back(&entry->row);
  }
  return rows;
}

void TCompareWindow::GetFromQ418Click() {
  // A disabled File menu means that a command of the main window is at work, and both windows use
  // the same link.
  if (running_ || !form_.FileMenu->isEnabled() || !form_.CommunicationReady()) return;
  const auto rows = SelectedRows(&CanGet);
  if (rows.empty()) return;
  if (form_.Dialogs().Confirm(this, GetQuestion(rows, folder_), false) != mrYes) return;
  std::vector<std::string> names;
  for (const auto* row : rows) names.push_back(row->deviceName);
  QStringList failures;
  RunJob([&](const archive::JobContext& context) {
    const archive::BackupResult result = archive::GetIntoFolder(context, folderPath_, names);
    for (const auto& outcome : result.files) {
      // Outcomes are matched by device name; one for a file without a row is passed over.
      auto at = entries_.find(outcome.deviceName);
      if (at == entries_.end()) continue;
      archive::CompareRow& row = at->second.row;
      switch (outcome.kind) {
        case archive::FileOutcome::Kind::Added:
        case archive::FileOutcome::Kind::Changed:
        case archive::FileOutcome::Kind::Unchanged:
          row.status = CompareStatus::Same;
          // A file that was only on the Q418 gets its local name here, which a later send would
          // use.
          row.localName = outcome.localName;
          // The folder now holds the Q418's version, so both sizes become the device's. With 120
          // bytes in the folder and 150 fetched, both read 150; if the outcome has no size, the
          // earlier device size is used.
          if (outcome.bytes) row.deviceBytes = outcome.bytes;
          row.folderBytes = row.deviceBytes;
          row.unifiedDiff.clear();
          row.message.clear();
          break;
        case archive::FileOutcome::Kind::Failed:
          // The row keeps its status, so the file can be selected and tried again.
          failures << FromDevice(outcome.deviceName) + ": " + MessageText(outcome.message);
          break;
        default:
          break;
      }
      ShowRow(Item(outcome.deviceName), at->second);
    }
  });
  if (!failures.isEmpty()) Fail("Get from Q418 failed for:\r\n" + failures.join("\r\n"));
  // Rows that have just become Same disappear here if identical files are hidden, and the buttons
  // follow.
  ApplyFilter();
  ShowSummary();
  ClosePending();
}

void TCompareWindow::SendToQ418Click() {
  if (running_ || !form_.FileMenu->isEnabled() || !form_.CommunicationReady()) return;
  const auto rows = SelectedRows(&CanSend);
  if (rows.empty()) return;
  if (form_.Dialogs().Confirm(this, SendQuestion(rows), false) != mrYes) return;
  std::vector<std::string> localNames;
  // The job finds the files by their names in the folder, while its outcomes are matched to the
  // rows by device name.
  for (const auto* row : rows) localNames.push_back(row->localName);
  QStringList failures;
  RunJob([&](const archive::JobContext& context) {
    const archive::RestoreResult result =
        archive::SendFromFolder(context, folderPath_, localNames, archive::VerifyLevel::Name);
    for (const auto& outcome : result.files) {
      auto at = entries_.find(outcome.deviceName);
      if (at == entries_.end()) continue;
      archive::CompareRow& row = at->second.row;
      if (outcome.kind == archive::FileOutcome::Kind::Sent) {
        row.status = CompareStatus::Same;
        // Here the folder's size is the one that counts, the reverse of a get.
        if (outcome.bytes) row.folderBytes = outcome.bytes;
        row.deviceBytes = row.folderBytes;
        row.unifiedDiff.clear();
        row.message.clear();
      } else if (outcome.kind == archive::FileOutcome::Kind::Failed) {
        failures << FromDevice(outcome.deviceName) + ": " + MessageText(outcome.message);
      }
    }
    // The Q418 lists the sent files with their own content texts.
    ReadDeviceContents();
  });
  if (!failures.isEmpty()) Fail("Send to Q418 failed for:\r\n" + failures.join("\r\n"));
  // All rows are drawn again, not just those sent, because the listing read at the end of the job
  // can change the content text of others too.
  for (auto& [name, entry] : entries_) ShowRow(Item(name), entry);
  ApplyFilter();
  ShowSummary();
  ClosePending();
}

void TCompareWindow::closeEvent(QCloseEvent* event) {
  // The running job holds this window; it closes once the job has stopped.
  if (running_) {
    // The close is remembered, the job is asked to stop and the event is refused; ClosePending
    // closes the window once RunJob has returned.
    closePending_ = true;
    StopClick();
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

// ---- Rows ------------------------------------------------------------------

void TCompareWindow::TakeDeviceContents() {
  // Called at the first row: the compare has read the whole listing into the
  // link by then, and a get does not change it.
  const link::TComQ418& link = form_.Link();
  link::TQ418FileInfo info;
  for (std::int32_t i = 0; i < link.ListingCount(); ++i) {
    link.GetListingItem(i, info);
    // The key is built in the form of a row's deviceName, "A" and "Q4I" giving "A.Q4I", so AddRow
    // can look it up directly.
    deviceContents_[info.Name + "." + info.Ext] = info.Content;
  }
}

// Runs inside the send job, while the commands are still held. The map is emptied before it is
// filled, so no text of the earlier listing remains; an entry that the new listing lacks keeps the
// text it had.
void TCompareWindow::ReadDeviceContents() {
  form_.Link().ReadListing(5);
  deviceContents_.clear();
  TakeDeviceContents();
  for (auto& [name, entry] : entries_) {
    const auto at = deviceContents_.find(name);
    if (at != deviceContents_.end()) entry.content = at->second;
  }
}

void TCompareWindow::AddRow(const archive::CompareRow& row) {
  if (deviceContents_.empty()) TakeDeviceContents();
  CompareEntry entry{row, {}};
  // The Q418's own text comes first; the manifest is asked only about files that are not in the
  // listing.
  if (const auto at = deviceContents_.find(row.deviceName); at != deviceContents_.end())
    entry.content = at->second;
  else if (manifest_)
    if (const auto* m = manifest_->FindDevice(row.deviceName)) entry.content = m->content;
  auto* item = new QTreeWidgetItem;
  // The raw device name is the link between item and entry. The column texts are split and
  // converted for display and would not serve as a key.
  item->setData(kName, kDeviceNameRole, QByteArray::fromStdString(row.deviceName));
  item->setTextAlignment(kExt, Qt::AlignCenter);
  // The entry is stored first and the item filled before it joins the list, so it arrives
  // complete.
  ShowRow(item, entries_[row.deviceName] = std::move(entry));
  RowList->addTopLevelItem(item);
  // Hiding has no effect on an item outside a tree, so this comes after the item is added.
  item->setHidden(HideSameBox->isChecked() && row.status == CompareStatus::Same);
}

void TCompareWindow::ShowRow(QTreeWidgetItem* item, const CompareEntry& entry) {
  // Item() returns null for a name without a row, and callers pass its result straight on.
  if (!item) return;
  const archive::CompareRow& row = entry.row;
  item->setText(kName, DevicePart(row.deviceName, false));
  item->setText(kExt, DevicePart(row.deviceName, true));
  item->setText(kContent, FromDevice(entry.content));
  item->setText(kStatus, StatusText(row.status));
  const StatusPicture picture = StatusPictureOf(row.status);
  item->setIcon(kStatus, QIcon(StatusPixmap(picture, RowList->iconSize().height())));
  item->setForeground(kStatus, StatusColor(picture));
  // Setting an empty tip removes the old message once a failed file has been fetched or sent.
  item->setToolTip(kStatus,
                   row.status == CompareStatus::Failed ? MessageText(row.message) : QString());
  // A change to a selected row also refreshes the diff pane, which may be showing the old
  // differences.
  if (item->isSelected()) ShowSelected();
}

const CompareEntry* TCompareWindow::Entry(const std::string& deviceName) const {
  const auto at = entries_.find(deviceName);
  return at == entries_.end() ? nullptr : &at->second;
}

QTreeWidgetItem* TCompareWindow::Item(const std::string& deviceName) const {
  const QByteArray key = QByteArray::fromStdString(deviceName);
  for (int i = 0; i < RowList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = RowList->topLevelItem(i);
    if (item->data(kName, kDeviceNameRole).toByteArray() == key) return item;
  }
  return nullptr;
}

void TCompareWindow::ApplyFilter() {
  const bool hide = HideSameBox->isChecked();
  for (int i = 0; i < RowList->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = RowList->topLevelItem(i);
    const CompareEntry* entry =
        Entry(item->data(kName, kDeviceNameRole).toByteArray().toStdString());
    // Rows of any other status stay visible, and so does an item without an entry.
    item->setHidden(hide && entry && entry->row.status == CompareStatus::Same);
  }
  UpdateButtons();
}

void TCompareWindow::ShowSelected() {
  QTreeWidgetItem* item = RowList->currentItem();
  // The current row is preferred, being the one last moved to. A Ctrl-click can leave it current
  // but not selected, and then the first selected row is shown instead.
  if (!item || !item->isSelected()) {
    const auto selected = RowList->selectedItems();
    item = selected.isEmpty() ? nullptr : selected.front();
  }
  const CompareEntry* entry =
      item ? Entry(item->data(kName, kDeviceNameRole).toByteArray().toStdString()) : nullptr;
  if (!entry) {
    DiffTitle->clear();
    DiffPane->ShowNote("Select a changed file to see its differences.");
    return;
  }
  const archive::CompareRow& row = entry->row;
  // A changed file without a line diff gets the note with the two sizes instead.
  if (row.status == CompareStatus::Changed && !row.unifiedDiff.empty()) {
    DiffTitle->setText(FromDevice(row.deviceName) +
                       ": lines marked - are the folder's, lines marked + the Q418's");
    DiffPane->ShowDiff(row.unifiedDiff);
  } else {
    DiffTitle->setText(FromDevice(row.deviceName));
    DiffPane->ShowNote(NoteFor(row));
  }
}

void TCompareWindow::UpdateButtons() {
  GetCmd->setEnabled(!running_ && !SelectedRows(&CanGet).empty());
  SendCmd->setEnabled(!running_ && !SelectedRows(&CanSend).empty());
  StopCmd->setEnabled(running_);
}

void TCompareWindow::ShowProgress(std::size_t fileIndex, std::size_t fileCount,
                                  const std::string& deviceName) {
  SummaryText->setText("Comparing file " + QString::number(fileIndex) + " of " +
                       QString::number(fileCount) + ": " + FromDevice(deviceName));
}

void TCompareWindow::ShowSummary() {
  std::vector<CompareStatus> statuses;
  for (const auto& [name, entry] : entries_) statuses.push_back(entry.row.status);
  // The window's label has the same name as the function and hides it here, hence the namespace.
  // Hidden rows are counted too, since the statuses come from entries_ and not from the list.
  QString text = window::SummaryText(statuses);
  if (stopped_) text = "Stopped: " + text + " compared";
  SummaryText->setText(text);
}

// Returns after the first compare has ended, or null at once when the link is not ready. The
// window may be closed during the compare and deletes itself, so the caller gets a QPointer, which
// turns null when that happens.
QPointer<TCompareWindow> ShowCompareWindow(TFileForm& form, const QString& folder) {
  if (!form.CommunicationReady()) return nullptr;
  QPointer<TCompareWindow> window = new TCompareWindow(form, folder);
  window->show();
  window->CompareFiles();
  return window;
}

}  // namespace q418::window
