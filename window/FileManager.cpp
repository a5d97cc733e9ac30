// The main window's shell: controls, menus, creation and destruction, the
// shared operations, command gating and the simple menu commands.
#include "window/FileManager.h"

#include "window/DeviceText.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "archive/ProgressTap.h"
#include "platform/files/IniFile.h"
#include "platform/files/UserFolders.h"
#include "platform/serial/PortMap.h"
#include "window/FileFormState.h"
#include "window/FontScale.h"
#include "window/PictureButton.h"
#include "window/Pictures.h"
#include "window/ProtocolStatus.h"
#include "window/Settings.h"

namespace q418::window {

// Set by FormCreate and cleared by FormDestroy, so it is null while no created form exists.
TFileForm* FileForm = nullptr;

namespace {

QFont BoldOf(QFont f) {
  f.setBold(true);
  return f;
}

// A group box with a bold caption whose contents keep the normal font.
QGroupBox* MakeGroup(const QString& caption, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  // Child widgets inherit this bold, which is why BuildControls gives each control inside a group
  // its own font.
  group->setFont(BoldOf(parent->font()));
  return group;
}

QLabel* MakeLabel(const QString& text, QWidget* parent, const QFont& font) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  return label;
}

}  // namespace

QString LinkFailureText(const link::EComQ418& e, bool portLost) {
  // The message can hold device bytes as well as a local path, hence MessageText rather than a
  // plain conversion. Code 7 with the message "no answer" gives "7 - no answer".
  QString text = QString::number(e.Code) + " - " + MessageText(e.what());
  if (portLost) text += " (the serial device was lost: unplugged or switched off)";
  return text;
}

// Builds the widgets only: the link does not exist until FormCreate, so nothing that calls Link()
// may run before that.
TFileForm::TFileForm(std::unique_ptr<Prompts> prompts, std::string exeDir)
    : s_(std::make_unique<State>()), prompts_(std::move(prompts)) {
  s_->exeDir = std::move(exeDir);
  setWindowTitle("Q418 File Manager");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(QFont("MS Sans Serif", 8));
  BuildControls();
  BuildMenus();
  // Comes after BuildControls, because it attaches its shortcuts and the drop filter to the
  // buttons and the list made there.
  BuildDesktopHabits();
  adjustSize();
  // The size is frozen last, once every control and menu counts in the size hint.
  setFixedSize(sizeHint());
}

TFileForm::~TFileForm() {
  FormDestroy();
}

void TFileForm::BuildControls() {
  auto* central = new QWidget(this);
  setCentralWidget(central);
  // Explicit weights: a child's font otherwise inherits the bold of its group.
  QFont normal = font();
  normal.setBold(false);
  const QFont bold = BoldOf(normal);

  VerGroup = MakeGroup("Q418 Version", central);
  VerBox = new QLineEdit(VerGroup);
  VerBox->setFont(normal);
  VerBox->setReadOnly(true);
  VerBox->setFocusPolicy(Qt::NoFocus);
  QPalette grey = VerBox->palette();
  // Lightens the grey by a tenth: each channel goes from 192 to about 211.
  grey.setColor(QPalette::Base, QColor(0xC0, 0xC0, 0xC0).lighter(110));
  VerBox->setPalette(grey);
  (new QVBoxLayout(VerGroup))->addWidget(VerBox);

  RefreshGroup = MakeGroup("Refresh Filter ", central);
  FilterBox = new QComboBox(RefreshGroup);
  FilterBox->setFont(normal);
  FilterBox->setEditable(false);
  // The position of an entry is the filter number given to RefreshListing, 0 for "ISO" up to 5 for
  // "All", so a reordering changes what RefreshAllClick and a stored FilterIndex select. The
  // entries go in before the signal is connected, as the first one added changes the current
  // index.
  FilterBox->addItems(
      {"ISO", "MultiStep", "ISO + MultiStep", "System + Fct M", "Configuration", "All"});
  (new QVBoxLayout(RefreshGroup))->addWidget(FilterBox);
  connect(FilterBox, &QComboBox::currentIndexChanged, this,
          [this](int index) { Guarded([&] { FilterBoxChange(index); }); });

  DirGroup = MakeGroup("Q418 Internal Memory ", central);
  DirList = new QTreeWidget(DirGroup);
  QFont listFont("Arial");
  // 12 pixels on the 96-dpi screen it was chosen for; as many more as the
  // screen has dots per inch, like every point-sized font.
  listFont.setPixelSize(qRound(12 * logicalDpiY() / 96.0));
  listFont.setBold(false);
  DirList->setFont(listFont);
  DirList->setColumnCount(3);
  DirList->setHeaderLabels({"Name", "Ext.", "Content"});
  DirList->headerItem()->setTextAlignment(1, Qt::AlignCenter);
  DirList->setRootIsDecorated(false);
  DirList->setItemsExpandable(false);
  DirList->setUniformRowHeights(true);
  DirList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  DirList->setSelectionBehavior(QAbstractItemView::SelectRows);
  DirList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Qt's own sorting stays off; a click on a header goes to DirListColumnClick instead.
  DirList->setSortingEnabled(false);
  DirList->setIconSize(QSize(8, 8));
  QHeaderView* header = DirList->header();
  // Needed for sectionClicked: with the tree's sorting off, its header does not take clicks by
  // itself.
  header->setSectionsClickable(true);
  header->setSectionsMovable(false);
  header->setStretchLastSection(false);
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setMinimumSectionSize(8);
  // The specified pixel sizes, grown to the fonts this system gives.
  const int textMargin =
      (DirList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, DirList) + 1) * 2;
  // Kept in the state as well, for Scale(). The margin counts both sides of a cell's text: a style
  // margin of 2 pixels gives (2 + 1) * 2 = 6.
  const GeometryScale& scale = s_->scale = ScaleForFonts(normal, listFont, textMargin);
  DirList->setColumnWidth(0, scale.ListWidth(90));
  DirList->setColumnWidth(1, scale.ListWidth(60));
  DirList->setColumnWidth(2, scale.ListWidth(151));
  for (int c = 0; c < 3; ++c) SetHeaderPicture(c, 0);
  const int scrollBar = DirList->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, DirList);
  // Room for the three columns, the frame on both sides and a vertical scroll bar of at least 18
  // pixels, so that the columns need no horizontal scrolling. With unscaled widths, a 1 pixel
  // frame and a narrow bar: 90 + 60 + 151 + 2 + 18 = 321. A changed column width must be changed
  // here too.
  DirList->setFixedWidth(scale.ListWidth(90) + scale.ListWidth(60) + scale.ListWidth(151) +
                         DirList->frameWidth() * 2 + std::max(18, scrollBar));
  DirList->setMinimumHeight(scale.FormHeight(220));
  connect(header, &QHeaderView::sectionClicked, this,
          [this](int column) { Guarded([&] { DirListColumnClick(column); }); });

  Label3 = MakeLabel("Size  ", DirGroup, bold);
  DirFreeLabel = MakeLabel("Free : ", DirGroup, normal);
  DirFreeBox = MakeLabel("", DirGroup, normal);
  DirKoLabel = MakeLabel("kb", DirGroup, normal);
  DirSizeLabel = MakeLabel("Total : ", DirGroup, normal);
  DirSizeBox = MakeLabel("", DirGroup, normal);
  DirKoLabelS = MakeLabel("kb", DirGroup, normal);
  Label4 = MakeLabel("Files ", DirGroup, bold);
  Label2 = MakeLabel("Displayed : ", DirGroup, normal);
  DNbrBox = MakeLabel("", DirGroup, normal);
  Label1 = MakeLabel("Total : ", DirGroup, normal);
  FNbrBox = MakeLabel("", DirGroup, normal);
  for (QLabel* box : {DirFreeBox, DirSizeBox, DNbrBox, FNbrBox}) {
    box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The boxes are still empty when the window's size is frozen, so the room for their figures is
    // reserved now.
    box->setMinimumWidth(scale.FormWidth(40));
  }

  const auto button = [&](const QString& caption, ButtonPicture picture) {
    auto* b = new TPictureButton(caption, ButtonPixmap(picture, false), ButtonPixmap(picture, true),
                                 DirGroup);
    b->setFont(normal);
    b->setMinimumWidth(scale.FormWidth(80));
    return b;
  };
  RefreshCmd = button("Refresh", ButtonPicture::Refresh);
  SendCmd = button("Send File", ButtonPicture::Send);
  GetCmd = button("Get File", ButtonPicture::Get);
  DelCmd = button("Delete File", ButtonPicture::Delete);
  // The clicks go through Guarded, so that an exception ends in an error prompt instead of leaving
  // a slot, and a close asked for meanwhile waits.
  connect(RefreshCmd, &QPushButton::clicked, this, [this] { Guarded([&] { RefreshCmdClick(); }); });
  connect(SendCmd, &QPushButton::clicked, this, [this] { Guarded([&] { SendCmdClick(); }); });
  connect(GetCmd, &QPushButton::clicked, this, [this] { Guarded([&] { GetCmdClick(); }); });
  connect(DelCmd, &QPushButton::clicked, this, [this] { Guarded([&] { DelCmdClick(); }); });

  auto* figures = new QGridLayout;
  figures->addWidget(Label3, 0, 0);
  figures->addWidget(DirFreeLabel, 0, 1);
  figures->addWidget(DirFreeBox, 0, 2);
  figures->addWidget(DirKoLabel, 0, 3);
  figures->addWidget(DirSizeLabel, 1, 1);
  figures->addWidget(DirSizeBox, 1, 2);
  figures->addWidget(DirKoLabelS, 1, 3);
  // Column 4 holds no widget: it is the gap between the size figures and the file counts. Column 8
  // takes the spare width, which keeps the figures together on the left.
  figures->setColumnMinimumWidth(4, 16);
  figures->addWidget(Label4, 0, 5);
  figures->addWidget(Label2, 0, 6);
  figures->addWidget(DNbrBox, 0, 7);
  figures->addWidget(Label1, 1, 6);
  figures->addWidget(FNbrBox, 1, 7);
  figures->setColumnStretch(8, 1);

  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {RefreshCmd, SendCmd, GetCmd, DelCmd}) buttons->addWidget(b);
  buttons->addStretch(1);

  auto* dirLayout = new QGridLayout(DirGroup);
  dirLayout->addWidget(DirList, 0, 0);
  dirLayout->addLayout(figures, 1, 0);
  // The buttons span both rows, beside the list and the figures below it.
  dirLayout->addLayout(buttons, 0, 1, 2, 1);

  auto* top = new QHBoxLayout;
  top->addWidget(VerGroup, 3);
  top->addWidget(RefreshGroup, 2);
  auto* main = new QVBoxLayout(central);
  main->addLayout(top);
  main->addWidget(DirGroup);

  StatusBar = statusBar();
  StatusBar->setSizeGripEnabled(false);
  StatusText = new QLabel(StatusBar);
  StatusText->setFont(normal);
  StatusBar->addWidget(StatusText, 1);

  OpenDlg.filters = DialogFilterList(false);
  OpenDlg.allowMultiSelect = true;
  SaveDlg.filters = DialogFilterList(true);
}

void TFileForm::BuildMenus() {
  // A menu item acts only while its menu is enabled: that also holds back the
  // shortcuts while a command runs.
  const auto item = [this](QMenu* menu, const QString& text, void (TFileForm::*handler)()) {
    // The menu and the handler are captured by value below, since the connection outlives this
    // call.
    QAction* action = menu->addAction(text);
    connect(action, &QAction::triggered, this, [this, menu, handler] {
      if (menu->isEnabled()) Guarded([&] { (this->*handler)(); });
    });
    addAction(action);  // shortcuts work while the menus are closed
    return action;
  };
  FileMenu = menuBar()->addMenu("&File");
  RefreshAll = item(FileMenu, "Refres&h (All Files)", &TFileForm::RefreshAllClick);
  RefreshAll->setShortcut(QKeySequence("Ctrl+H"));
  SelectAll = item(FileMenu, "Select &All", &TFileForm::SelectAllClick);
  SelectAll->setShortcut(QKeySequence("Ctrl+A"));
  FileMenu->addSeparator();
  BackupItem = item(FileMenu, QString::fromUtf8("Back Up to Folder…"), &TFileForm::BackupClick);
  BackupItem->setShortcut(QKeySequence("Ctrl+B"));
  CompareItem =
      item(FileMenu, QString::fromUtf8("Compare with Folder…"), &TFileForm::CompareClick);
  CompareItem->setShortcut(QKeySequence("Ctrl+K"));
  RestoreItem =
      item(FileMenu, QString::fromUtf8("Restore from Folder…"), &TFileForm::RestoreClick);
  FileMenu->addSeparator();
  Exit = item(FileMenu, "Exit", &TFileForm::ExitClick);
  // The compare view is plugged in by the program entry, after the window
  // exists: its entry follows the hook whenever the menu opens.
  connect(FileMenu, &QMenu::aboutToShow, this,
          [this] { CompareItem->setEnabled(static_cast<bool>(CompareWithFolder)); });
  ComMenu = menuBar()->addMenu("&Com");
  InitCom = item(ComMenu, "Init Com.", &TFileForm::InitComClick);
  SetMenu = item(ComMenu, "Settings ...", &TFileForm::SetMenuClick);
  StatMenu = item(ComMenu, "Statistics ...", &TFileForm::StatMenuClick);
  HelpMenu = menuBar()->addMenu("&Help");
  About = item(HelpMenu, "About ...", &TFileForm::AboutClick);
}

// Brings the form to life once; a second call returns at once. The order matters: the link comes
// first, then the settings, the port map and the status display it works with, and only then the
// first initialisation, with the window already visible.
void TFileForm::FormCreate() {
  if (s_->created) return;
  s_->created = true;
  FileForm = this;
  s_->link = std::make_unique<link::TComQ418>(this, qApp);
  if (s_->exeDir.empty())
    LoadSettings();
  else
    LoadSettings(s_->exeDir);
  s_->link->SetPortMap(platform::PortMap::FromIniFile(SettingsPath()));
  if (!HasSettingsFile()) ShowNoSettingsFile();
  {
    // Jobs read each transfer's bytes from the tap; the window shows them.
    auto status = std::make_unique<TProtocolStatus>(this);
    // The plain pointers are taken before ownership moves on: the tap owns the status window and
    // the link owns the tap. Both pointers are therefore good only as long as the link lives.
    s_->statusWindow = status.get();
    auto tap = std::make_unique<archive::ProgressTap>(std::move(status));
    s_->tap = tap.get();
    s_->link->SetStatusDisplay(std::move(tap));
  }
  // The callback holds this form; the link that stores it is destroyed in FormDestroy, before the
  // form goes.
  s_->link->OnListingProgress = [this](std::int32_t entries) { ShowListingProgress(entries); };
  BuildMachineMenu();
  // Only the three columns exist; any other stored column sorts by name.
  if (SortColumn < 0 || SortColumn > 2) SortColumn = 0;
  // Held before the window is shown, so that no command can start beside the first initialisation.
  DisableCommands();
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  show();
  {
    const QSignalBlocker quiet(FilterBox);
    // A stored index outside 0 to 5, such as 7, leaves the box without a selection. The blocker
    // keeps this call from running FilterBoxChange, which would act as if the operator had chosen
    // a filter.
    FilterBox->setCurrentIndex(FilterIndex >= 0 && FilterIndex <= 5 ? FilterIndex : -1);
  }
  // With SortDescending 0 the column gets picture 1, with 1 it gets picture 2; picture 0 is the
  // one BuildControls gave every column.
  SetHeaderPicture(SortColumn, SortDescending + 1);
  // A close asked for during the first initialisation waits for its end.
  Guarded([this] { InitCommunication(); });
  // Also reached when the initialisation threw a standard exception, because Guarded turns that
  // into a prompt; the operator can then try "Init Com." again.
  EnableCommands();
}

// Undoes FormCreate, at most once, and does nothing for a form that was never created. The
// destructor calls it too, so an earlier explicit call is fine.
void TFileForm::FormDestroy() {
  if (!s_->created || s_->destroyed) return;
  s_->destroyed = true;
  // Takes the tap and the status window along, so their pointers in the state must not be used
  // from here on.
  s_->link.reset();
  // Another form may have taken the global since; its pointer is left alone.
  if (FileForm == this) FileForm = nullptr;
  Guarded([] { SaveSettings(); });
}

// Holds the real scale once BuildControls has run.
const GeometryScale& TFileForm::Scale() const {
  return s_->scale;
}

// Valid only between FormCreate and FormDestroy, as the pointer is not checked.
link::TComQ418& TFileForm::Link() {
  return *s_->link;
}

// Runs a handler and counts it. A count is kept, not a flag, because a handler that pumps events
// can have another one run inside it: the inner one takes the depth from 2 back to 1, and only the
// return to 0 carries out a postponed close.
void TFileForm::Guarded(const std::function<void()>& body) {
  ++s_->handlerDepth;
  try {
    body();
  } catch (const std::exception& e) {
    QString text = MessageText(e.what());
    // "Port busy" is shown as "Port busy.", while a text that already ends in a full stop stays as
    // it is.
    if (!text.endsWith('.')) text += '.';
    prompts_->Error(this, text);
  }
  // Lowered only after the error prompt, so a close asked for while that is open waits as well.
  --s_->handlerDepth;
  if (s_->handlerDepth == 0 && s_->closePending) {
    // Cleared before close(), so the request is used up once; with the depth at 0, closeEvent now
    // lets it through.
    s_->closePending = false;
    close();
  }
}

void TFileForm::closeEvent(QCloseEvent* event) {
  // A close asked for inside a running command waits until it has returned.
  if (s_->handlerDepth > 0) {
    // Several requests during one command merge into this one flag.
    s_->closePending = true;
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

// Stays in the status bar (the status text changes with every command) and
// goes to stderr in full.
void TFileForm::ShowNoSettingsFile() {
  const QString note = QString::fromUtf8(platform::kNoSettingsFileNote);
  auto* label = new QLabel("No settings file", StatusBar);
  label->setObjectName("noSettingsFile");
  label->setToolTip(note);
  // A permanent widget sits apart from StatusText, so ShowStatus does not overwrite it.
  StatusBar->addPermanentWidget(label);
  qWarning("Q418File: %s", platform::kNoSettingsFileNote);
}

void TFileForm::ShowStatus(const QString& text) {
  StatusText->setText(text);
  // Lets listeners follow each status text without reading the label.
  emit StatusShown(text);
}

void TFileForm::ShowInfo(const QString& text) {
  prompts_->Information(this, text);
}

void TFileForm::ShowWarning(const QString& text) {
  prompts_->Warning(this, text);
  // Set after the prompt, so that the status bar still tells the reason once the prompt is gone.
  ShowStatus(text);
}

void TFileForm::SetBusyCursor(bool on) {
  const QCursor cursor(on ? Qt::WaitCursor : Qt::ArrowCursor);
  QList<QWidget*> targets{this, VerGroup, DirGroup, RefreshGroup, StatusBar, VerBox};
  // The list, labels and buttons are looked up on each call, so controls added to the group later
  // are covered too.
  for (QWidget* child : DirGroup->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    targets << child;
  // Each widget gets a cursor of its own, so switching off must go through the same widgets as
  // switching on; it sets an arrow rather than removing the cursor.
  for (QWidget* w : targets) w->setCursor(cursor);
}

void TFileForm::DisableCommands() {
  // Not counted: one EnableCommands undoes any number of these calls, so a nested pair would free
  // the commands too early. The Help menu is left out and stays usable.
  for (QWidget* w : std::initializer_list<QWidget*>{RefreshCmd, DelCmd, SendCmd, GetCmd, FilterBox,
                                                    ComMenu, FileMenu})
    w->setEnabled(false);
  // The menu's own state is what the handlers and CommandsEnabled test; its action is the entry
  // seen in the menu bar.
  ComMenu->menuAction()->setEnabled(false);
  FileMenu->menuAction()->setEnabled(false);
}

bool TFileForm::CommandsEnabled() const {
  // The File menu can stand for all commands because DisableCommands and EnableCommands switch
  // them together.
  return FileMenu->isEnabled();
}

void TFileForm::EnableCommands() {
  for (QWidget* w : std::initializer_list<QWidget*>{RefreshCmd, DelCmd, SendCmd, GetCmd, FilterBox,
                                                    ComMenu, FileMenu})
    w->setEnabled(true);
  ComMenu->menuAction()->setEnabled(true);
  FileMenu->menuAction()->setEnabled(true);
  // A shortcut does not open the menu, so Ctrl+K depends on this line and not on the aboutToShow
  // update.
  CompareItem->setEnabled(static_cast<bool>(CompareWithFolder));
}

// ---- Commands ------------------------------------------------------------

bool TFileForm::CommunicationReady() {
  // Zero and negative states count as ready; from 1 upwards the operator gets the warning.
  if (ComState <= 0) return true;
  ShowWarning(kPleaseInit);
  return false;
}

void TFileForm::RefreshCmdClick() {
  if (!CommunicationReady()) return;
  // Tested after the warning above, so a caller that can come while another command runs must test
  // the button first, as the F5 shortcut does.
  if (!RefreshCmd->isEnabled()) return;
  DisableCommands();
  RefreshListing(FilterIndex);
  EnableCommands();
}

void TFileForm::RefreshAllClick() {
  if (!CommunicationReady()) return;
  if (!RefreshCmd->isEnabled()) return;
  DisableCommands();
  // Filter 5 is "All"; FilterIndex is not changed here, so the next plain refresh passes the
  // operator's filter again.
  RefreshListing(5);
  EnableCommands();
}

void TFileForm::SendCmdClick() {
  if (!SendCmd->isEnabled()) return;
  DisableCommands();
  // Called without a list here; DropFilesClick runs the same steps with the dropped files.
  SendFiles();
  EnableCommands();
}

void TFileForm::GetCmdClick() {
  // Return, Enter and a double click in the list lead here as well as the button.
  if (!GetCmd->isEnabled()) return;
  DisableCommands();
  GetFiles();
  EnableCommands();
}

void TFileForm::DelCmdClick() {
  if (!DelCmd->isEnabled()) return;
  DisableCommands();
  DeleteFiles();
  EnableCommands();
}

void TFileForm::InitComClick() {
  // There is no CommunicationReady test, since this is the command its warning asks for.
  if (!ComMenu->isEnabled()) return;
  DisableCommands();
  InitCommunication();
  EnableCommands();
}

void TFileForm::SetMenuClick() {
  // The port is given up before the dialog opens, so both ways out have to see to it again: OK
  // through InitCommunication, anything else through OpenConfiguredPort. Without a dialog hook the
  // result counts as a cancel.
  Link().ClosePort();
  const int result = SettingsDialog ? SettingsDialog() : int{mrCancel};
  if (result == mrOk) {
    SaveSettings();  // a failure skips the initialisation
    // The port chosen in the dialog replaces the machine's.
    if (s_->machine) ForgetMachine();
    DisableCommands();
    InitCommunication();
    EnableCommands();
  } else {
    OpenConfiguredPort();  // unprotected: a failure reaches the error box
  }
}

void TFileForm::StatMenuClick() {
  // The dialog is a hook set from outside; while it is empty the command does nothing.
  if (StatDialog) StatDialog();
}

void TFileForm::AboutClick() {
  // The About dialog is created after the first initialisation; before that
  // the command does nothing.
  if (AboutDialog) AboutDialog();
}

void TFileForm::ExitClick() {
  // The menu runs this inside Guarded, so closeEvent first postpones the close and Guarded repeats
  // it once the handler has returned.
  close();
}

}  // namespace q418::window
