/*
 * Lets the operator choose the port, the baud rate and two transfer options. Each showing loads
 * the controls from the window namespace's variables, and only OK writes them back. It also starts
 * a port scan: local ports are probed at once on the GUI thread, network ports in one detached
 * thread each, whose answers a timer moves into the list. Threads and dialog share nothing but a
 * NetworkScan, which the dialog gives up by dropping its pointer. Both buttons and reject end in
 * done, which does that before closing.
 */
#include "dialogs/Settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialogs/FormStyle.h"
#include "platform/network/NetworkPortName.h"
#include "platform/serial/ComPort.h"
#include "platform/serial/PortMap.h"
#include "window/FileManager.h"
#include "window/Prompts.h"
#include "window/Settings.h"

namespace q418::dialogs {

// Network answers of one scan: the workers add to it, the GUI thread takes
// from it on a timer; a worker that outlives the dialog writes into it alone.
struct TSettingsFrm::NetworkScan {
  std::mutex mu;
  // Answers the GUI thread has not taken yet; the scan is over at 0.
  int due = 0;
  std::vector<std::pair<int, platform::ProbeResult>> answers;
};

namespace {

constexpr int kAnswerPollMs = 25;

constexpr int kFirstPort = 1;
constexpr int kLastPort = 255;

QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, const QRect& r) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setFont(FormFont());
  l->setGeometry(r);
  return l;
}

// Typing into the two lists does not jump to a matching entry (no
// auto-completion); arrow keys and the mouse still choose.
class NoTypingSearch : public QObject {
 public:
  using QObject::QObject;
  // Returning true swallows the key. Arrow keys carry no text, and Enter or Tab carry a control
  // character, so these pass; a space counts as printable and is held back too.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const QString text = static_cast<QKeyEvent*>(event)->text();
      if (!text.isEmpty() && text.at(0).isPrint()) return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

QComboBox* AddList(QWidget* parent, const char* name, const QRect& r) {
  auto* c = new QComboBox(parent);
  // The list is the filter's parent, so the filter lives exactly as long as it is needed.
  c->installEventFilter(new NoTypingSearch(c));
  c->setObjectName(name);
  c->setFont(FormFont());
  c->setEditable(false);
  c->setFocusPolicy(Qt::ClickFocus);  // no tab stop
  c->setGeometry(r);
  return c;
}

QCheckBox* AddCheck(QWidget* parent, const char* name, const QString& text, const QRect& r) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(name);
  c->setFont(FormFont());
  c->setGeometry(r);
  return c;
}

QPushButton* AddButton(QWidget* parent, const char* name, const QString& text, const QRect& r) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setFont(FormFont(true));
  // Neither button is the form's default: Enter does not press OK.
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setGeometry(r);
  return b;
}

}  // namespace

TSettingsFrm::TSettingsFrm(QWidget* parent, std::function<void(const QString&)> showStatus)
    : QDialog(parent), showStatus_(std::move(showStatus)) {
  setObjectName("SettingsFrm");
  setWindowTitle("Q418 File Manager Settings");
  ApplyFormStyle(*this, 306, 299);

  SerialGroup = new QGroupBox(" PC Serial Settings ", this);
  SerialGroup->setObjectName("SerialGroup");
  // Meant for the title only. Child widgets inherit a group's font, which is why the Add functions
  // above set one on each control.
  SerialGroup->setFont(FormFont(true));
  SerialGroup->setGeometry(8, 8, 290, 112);
  Label1 = AddLabel(SerialGroup, "Label1", "Com Port", QRect(16, 24, 120, 16));
  Label2 = AddLabel(SerialGroup, "Label2", "Baud Rate", QRect(154, 24, 120, 16));
  ComBox = AddList(SerialGroup, "ComBox", QRect(16, 42, 120, 24));
  BaudBox = AddList(SerialGroup, "BaudBox", QRect(154, 42, 120, 24));
  // The order matters: window::BaudIndex is a position in this list, so a rate put in front would
  // make a stored index mean another rate.
  for (const char* rate : {"9600", "19200", "38400", "57600", "115200"}) BaudBox->addItem(rate);
  DeviceLabel = AddLabel(SerialGroup, "DeviceLabel", "", QRect(16, 74, 258, 18));
  DeviceLabel->setForegroundRole(QPalette::PlaceholderText);

  GroupBox1 = new QGroupBox("Others ", this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setFont(FormFont(true));
  GroupBox1->setGeometry(8, 130, 290, 92);
  FTPTOBox =
      AddCheck(GroupBox1, "FTPTOBox", "File Transfert End Answer Time Out", QRect(16, 26, 262, 20));
  FTPLogBox = AddCheck(GroupBox1, "FTPLogBox", "Log File Transfert Errors", QRect(16, 56, 262, 20));

  Button1 = AddButton(this, "Button1", "OK", QRect(58, 248, 88, 30));
  Button2 = AddButton(this, "Button2", "Cancel", QRect(160, 248, 88, 30));

  // activated is raised only by the operator's pick, never by the program's
  // own selection in ScanPorts.
  connect(ComBox, &QComboBox::activated, this, [this] { ComBoxChange(); });
  // Raised by the program's selections as well, so the device text follows the list during a scan
  // too.
  connect(ComBox, &QComboBox::currentIndexChanged, this, [this] { ShowDevice(); });
  connect(Button1, &QPushButton::clicked, this, &TSettingsFrm::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TSettingsFrm::Button2Click);
}

// Without a callback the text goes to the main window; with neither it is dropped.
void TSettingsFrm::ShowStatus(const QString& text) {
  if (showStatus_)
    showStatus_(text);
  else if (window::FileForm)
    window::FileForm->ShowStatus(text);
}

// Describes the current entry from two sources: the device name comes from the map by port number
// (\"COM12\" looks up 12), the note on access from the probe result that AddPort stored as the
// entry's data.
void TSettingsFrm::ShowDevice() {
  const QString text = ComBox->currentText();
  std::optional<std::string> device;
  if (text.startsWith("COM")) {
    bool ok = false;
    const int n = text.mid(3).toInt(&ok);
    if (ok) device = map_.DeviceFor(n);
  }
  QString shown = device ? QString::fromStdString(*device) : QString();
  QString why;
  switch (static_cast<platform::ProbeResult>(ComBox->currentData().toInt())) {
    case platform::ProbeResult::InUse:
      shown += "  (in use)";
      why = "Another program holds this port.";
      break;
    case platform::ProbeResult::NoPermission:
      shown += "  (not accessible)";
      why = "This user may not open the device: it needs to be a member of the device's "
            "group, usually \"dialout\" (sudo usermod -aG dialout $USER, then log in again).";
      break;
    default:
      break;
  }
  DeviceLabel->setToolTip(why);
  DeviceLabel->setText(shown);
}

void TSettingsFrm::showEvent(QShowEvent* event) {
  // Runs before the first paint of each showing, not on window-system
  // re-exposures.
  if (!event->spontaneous()) FormShow();
  QDialog::showEvent(event);
}

void TSettingsFrm::keyPressEvent(QKeyEvent* event) {
  // Escape stops here, because QDialog's own handler would call reject and close the dialog.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TSettingsFrm::FormShow() {
  ScanPorts();
  // A stored index outside the list (7, with five rates) selects nothing, and OK then does nothing
  // until a rate is picked.
  const bool knownRate = window::BaudIndex >= 0 && window::BaudIndex < BaudBox->count();
  BaudBox->setCurrentIndex(knownRate ? window::BaudIndex : -1);
  FTPTOBox->setChecked(window::EndAnswerTimeout);
  FTPLogBox->setChecked(window::LogTransferErrors);
}

void TSettingsFrm::ScanPorts() {
  // First, so that late answers of an earlier scan cannot land in the list cleared below.
  AbandonScan();
  SelectedPort = -1;
  ShowStatus("Scanning com port ...");
  ComBox->clear();
  // The [Ports] map of the settings file, the one the window gives the link;
  // read here because the program folder is known only once settings load.
  map_ = platform::PortMap::FromIniFile(window::SettingsPath());
  std::vector<int> network;
  for (int n = kFirstPort; n <= kLastPort; ++n) {
    const std::optional<std::string> device = map_.DeviceFor(n);
    if (device && platform::LooksLikeUrl(*device)) network.push_back(n);
  }
  // Present: opens, or held by another program, or refused to this user.
  const auto probe = PortProbe;
  // Reports network ports as absent without probing them, so that this pass on the GUI thread does
  // not wait for the network; the threads below probe them.
  auto localOnly = [&network, &probe](int n, const platform::PortMap& map) {
    if (std::find(network.begin(), network.end(), n) != network.end())
      return platform::ProbeResult::Absent;
    return probe(n, map);
  };
  for (const auto& [n, found] : platform::TComPort::PresentPorts(kFirstPort, kLastPort, map_, localOnly))
    AddPort(n, found);
  // Qt selects the first entry put into an empty list by itself; this undoes it unless the saved
  // port was among the local ones.
  if (SelectedPort == -1) ComBox->setCurrentIndex(-1);
  ShowDevice();
  if (network.empty()) {
    ShowStatus("");
    return;
  }
  scan_ = std::make_shared<NetworkScan>();
  // Set before a thread starts, so the count is complete when the first answer is taken.
  scan_->due = static_cast<int>(network.size());
  for (const int n : network) {
    // Captures copies and never the dialog, so the thread may finish after the dialog is gone. The
    // lock is taken only after the probe: a slow port holds up neither the GUI thread nor the
    // other workers.
    std::thread([scan = scan_, probe, map = map_, n] {
      const platform::ProbeResult found = probe(n, map);
      std::lock_guard lock(scan->mu);
      scan->answers.emplace_back(n, found);
    }).detach();
  }
  // Made at the first scan that needs it, then reused by later ones.
  if (!answers_) {
    answers_ = new QTimer(this);
    answers_->setInterval(kAnswerPollMs);
    connect(answers_, &QTimer::timeout, this, [this] { TakeNetworkAnswers(); });
  }
  answers_->start();
}

void TSettingsFrm::AddPort(int n, platform::ProbeResult found) {
  if (found == platform::ProbeResult::Absent) return;
  // With COM2 and COM10 listed, port 5 stops at index 1 and goes between them; comparing as text
  // would put COM10 before COM2.
  int at = 0;  // numeric order
  while (at < ComBox->count() && ComBox->itemText(at).mid(3).toInt() < n) ++at;
  ComBox->insertItem(at, QString("COM%1").arg(n), static_cast<int>(found));
  // The saved port is preselected, unless the operator picked one meanwhile.
  if (n == window::ComNumber && SelectedPort == -1) {
    SelectedPort = n;
    ComBox->setCurrentIndex(at);
  }
}

void TSettingsFrm::TakeNetworkAnswers() {
  if (!scan_) return;
  std::vector<std::pair<int, platform::ProbeResult>> answers;
  bool finished = false;
  {
    // Swapping empties the shared list in one short step, so the widgets are updated without the
    // lock. With three ports and ticks that find 2 and 1 answers, due goes 3, 1, 0.
    std::lock_guard lock(scan_->mu);
    answers.swap(scan_->answers);
    scan_->due -= static_cast<int>(answers.size());
    finished = scan_->due == 0;
  }
  const QString shown = ComBox->currentText();
  for (const auto& [n, found] : answers) AddPort(n, found);
  // An entry inserted before the shown one keeps the same port shown.
  if (!shown.isEmpty() && ComBox->currentText() != shown) ComBox->setCurrentIndex(ComBox->findText(shown));
  if (finished) {
    AbandonScan();
    ShowStatus("");
  }
}

// Stops no thread: workers still probing hold the scan through their own pointers, and the last
// one frees it. Harmless when no scan is running.
void TSettingsFrm::AbandonScan() {
  scan_.reset();
  if (answers_) answers_->stop();
}

// True only while network answers are awaited, since local ports are done when ScanPorts returns.
bool TSettingsFrm::Scanning() const {
  return scan_ != nullptr;
}

void TSettingsFrm::done(int result) {
  AbandonScan();
  QDialog::done(result);
}

void TSettingsFrm::ComBoxChange() {
  // Entries are always "COM" and digits.
  SelectedPort = ComBox->currentText().mid(3).toInt();
}

// With no port or no rate shown, the dialog stays open and nothing is stored.
void TSettingsFrm::Button1Click() {
  if (ComBox->currentText().isEmpty()) return;
  if (BaudBox->currentText().isEmpty()) return;
  window::ComNumber = SelectedPort;
  // Both forms are kept: the index lets FormShow select the entry again, the number is the rate
  // itself, such as index 2 and 38400.
  window::BaudIndex = BaudBox->currentIndex();
  window::Baud = BaudBox->currentText().toInt();
  window::EndAnswerTimeout = FTPTOBox->isChecked();
  window::LogTransferErrors = FTPLogBox->isChecked();
  done(window::mrOk);
}

void TSettingsFrm::Button2Click() {
  done(window::mrCancel);
}

// Replaces QDialog's own result code with mrCancel, for instance when the close box is used.
void TSettingsFrm::reject() {
  done(window::mrCancel);
}

}  // namespace q418::dialogs
