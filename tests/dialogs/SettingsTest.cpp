// The settings dialog on a port map of pseudo-terminals: COM3 and COM12 are
// free ptys, COM7 a pty that another port holds open, COM5 a device that does
// not exist, and every other number maps to nothing that exists either.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/PtyPair.h"
#include "tests/support/Ser2net.h"
#include "QtPrinters.h"
#include "dialogs/Settings.h"
#include "platform/network/NetworkPortName.h"
#include "platform/serial/ComPort.h"
#include "platform/serial/PortMap.h"
#include "window/Prompts.h"
#include "window/Settings.h"

namespace q418::dialogs {
namespace {

using q418::test::PtyPair;
using q418::test::WaitFor;
constexpr std::chrono::seconds kScanBound{30};

QStringList Entries(const QComboBox& box) {
  QStringList out;
  for (int i = 0; i < box.count(); ++i) out << box.itemText(i);
  return out;
}

class SettingsDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    WritePorts({});
    window::LoadSettings(dir.path().toStdString() + "/");

    holder.SetDevicePath(com7.SlaveName());
    holder.SetOpen(true);  // another program's hold on COM7
  }
  void TearDown() override { holder.SetOpen(false); }

  // The port map: the ptys, `more`, and absent devices for the rest.
  void WritePorts(const std::map<int, std::string>& more) {
    std::ofstream ini(dir.filePath("Q418File.ini").toStdString());
    ini << "[Ports]\n";
    for (int n = 1; n <= 255; ++n) {
      std::string device = dir.filePath(QString("absent%1").arg(n)).toStdString();
      if (n == 3) device = com3.SlaveName();
      if (n == 7) device = com7.SlaveName();
      if (n == 12) device = com12.SlaveName();
      if (auto it = more.find(n); it != more.end()) device = it->second;
      ini << "COM" << n << "=" << device << "\n";
    }
  }

  // Sets the variables the dialog starts from, and shows it.
  void ShowWith(int com, int baudIndex, int baud = 115200, bool endAnswerTimeout = true,
                bool logErrors = false) {
    window::ComNumber = com;
    window::BaudIndex = baudIndex;
    window::Baud = baud;
    window::EndAnswerTimeout = endAnswerTimeout;
    window::LogTransferErrors = logErrors;
    form.hide();
    statusTexts.clear();
    form.show();
  }

  // What the operator does: pick an entry of the port list.
  void PickPort(const QString& name) {
    const int i = form.ComBox->findText(name);
    ASSERT_GE(i, 0) << name.toStdString();
    form.ComBox->setCurrentIndex(i);
    emit form.ComBox->activated(i);
  }

  QTemporaryDir dir;
  PtyPair com3, com7, com12;
  platform::TComPort holder;
  QStringList statusTexts;
  TSettingsFrm form{nullptr, [this](const QString& t) { statusTexts << t; }};
};

TEST_F(SettingsDialog, ListsPresentAndBusyPortsInNumericOrder) {
  ShowWith(3, 4);
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12"}));
  EXPECT_EQ(statusTexts, (QStringList{"Scanning com port ...", ""}));
  EXPECT_EQ(Entries(*form.BaudBox), (QStringList{"9600", "19200", "38400", "57600", "115200"}));
}

TEST_F(SettingsDialog, PreselectsTheSavedPortOnlyWhenPresent) {
  struct Case {
    int com, baudIndex;
    const char* port;  // shown in the port list
    int selected;      // SelectedPort
    std::string device;
    const char* rate;  // shown in the baud list
  };
  const std::vector<Case> cases = {
      {12, 4, "COM12", 12, com12.SlaveName(), "115200"},
      {7, 0, "COM7", 7, com7.SlaveName() + "  (in use)", "9600"},  // another program's
      {5, 2, "", -1, "", "38400"},             // saved port absent
      {0, 1, "", -1, "", "19200"},
      {300, 3, "", -1, "", "57600"},
      {3, 9, "COM3", 3, com3.SlaveName(), ""},  // rate index out of the list
      {3, -1, "COM3", 3, com3.SlaveName(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "com " << c.com << " speed " << c.baudIndex);
    ShowWith(c.com, c.baudIndex);
    EXPECT_EQ(form.ComBox->currentText(), c.port);
    EXPECT_EQ(form.SelectedPort, c.selected);
    EXPECT_EQ(form.DeviceLabel->text().toStdString(), c.device);
    EXPECT_EQ(form.BaudBox->currentText(), c.rate);
  }
}

TEST_F(SettingsDialog, PortTheUserMayNotOpenIsListedAsNotAccessible) {
  // What the probe finds for a device of another group (root opens any
  // device, so the refusal is played here; the platform tests provoke it).
  form.PortProbe = [](int n, const platform::PortMap& map) {
    return n == 12 ? platform::ProbeResult::NoPermission : platform::TComPort::PortProbe(n, map);
  };
  ShowWith(12, 4);
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12"}));
  EXPECT_EQ(form.SelectedPort, 12);
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), com12.SlaveName() + "  (not accessible)");
  EXPECT_TRUE(form.DeviceLabel->toolTip().contains("dialout"));
  PickPort("COM7");
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), com7.SlaveName() + "  (in use)");
  EXPECT_TRUE(form.DeviceLabel->toolTip().contains("Another program"));
  PickPort("COM3");
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), com3.SlaveName());
  EXPECT_TRUE(form.DeviceLabel->toolTip().isEmpty());
}

TEST_F(SettingsDialog, OkDoesNothingWithoutPortOrRate) {
  ShowWith(5, 1, 19200);  // COM5 is absent: nothing selected
  form.Button1->click();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(window::ComNumber, 5);

  PickPort("COM12");
  EXPECT_EQ(form.SelectedPort, 12);
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), com12.SlaveName());
  form.Button1->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), window::mrOk);
  EXPECT_EQ(window::ComNumber, 12);
  EXPECT_EQ(window::BaudIndex, 1);
  EXPECT_EQ(window::Baud, 19200);

  ShowWith(3, 9, 115200);  // rate index out of the list
  form.Button1->click();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(window::BaudIndex, 9);
  form.BaudBox->setCurrentIndex(3);
  form.Button1->click();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(window::BaudIndex, 3);
  EXPECT_EQ(window::Baud, 57600);
}

TEST_F(SettingsDialog, OkStoresWhatTheControlsShow) {
  // Untouched: the preselected port again, and Baud from the list's text.
  ShowWith(7, 4, 9600, false, true);
  EXPECT_FALSE(form.FTPTOBox->isChecked());
  EXPECT_TRUE(form.FTPLogBox->isChecked());
  form.Button1->click();
  EXPECT_EQ(form.result(), window::mrOk);
  EXPECT_EQ(window::ComNumber, 7);
  EXPECT_EQ(window::Baud, 115200);
  EXPECT_FALSE(window::EndAnswerTimeout);
  EXPECT_TRUE(window::LogTransferErrors);

  ShowWith(3, 0, 9600, false, true);
  PickPort("COM12");
  form.BaudBox->setCurrentIndex(2);
  form.FTPTOBox->setChecked(true);
  form.FTPLogBox->setChecked(false);
  form.Button1->click();
  EXPECT_EQ(window::ComNumber, 12);
  EXPECT_EQ(window::BaudIndex, 2);
  EXPECT_EQ(window::Baud, 38400);
  EXPECT_TRUE(window::EndAnswerTimeout);
  EXPECT_FALSE(window::LogTransferErrors);
}

TEST_F(SettingsDialog, TypingDoesNotPickAnEntry) {
  ShowWith(3, 0);
  for (QComboBox* box : {form.ComBox, form.BaudBox}) {
    const QString before = box->currentText();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, "1");
    QApplication::sendEvent(box, &key);
    EXPECT_EQ(box->currentText(), before);
  }
}

TEST_F(SettingsDialog, CancelAndCloseChangeNothing) {
  for (const bool byCloseBox : {false, true}) {
    SCOPED_TRACE(byCloseBox ? "closed by the title bar" : "Cancel");
    ShowWith(3, 1, 19200, true, false);
    PickPort("COM12");
    form.BaudBox->setCurrentIndex(4);
    form.FTPTOBox->setChecked(false);
    form.FTPLogBox->setChecked(true);
    if (byCloseBox)
      form.close();
    else
      form.Button2->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), window::mrCancel);
    EXPECT_EQ(window::ComNumber, 3);
    EXPECT_EQ(window::BaudIndex, 1);
    EXPECT_EQ(window::Baud, 19200);
    EXPECT_TRUE(window::EndAnswerTimeout);
    EXPECT_FALSE(window::LogTransferErrors);

    // The next showing starts again from the saved settings.
    form.hide();
    form.show();
    EXPECT_EQ(form.ComBox->currentText(), "COM3");
    EXPECT_EQ(form.SelectedPort, 3);
    EXPECT_EQ(form.BaudBox->currentText(), "19200");
    EXPECT_TRUE(form.FTPTOBox->isChecked());
    EXPECT_FALSE(form.FTPLogBox->isChecked());
  }
}


// Network probes held until the test lets them go: the test sees them all
// under way at once and decides when their answers come. Local ports are
// probed as the dialog would. Shared with the probe threads, which may
// outlive the dialog.
struct HeldNetworkProbes {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, returned = 0;
  bool released = false;
  int opens = -1;  // the one network port that answers

  platform::ProbeResult Probe(int n, const platform::PortMap& map) {
    const std::optional<std::string> device = map.DeviceFor(n);
    if (!device || !platform::LooksLikeUrl(*device)) return platform::TComPort::PortProbe(n, map);
    std::unique_lock lock(mu);
    ++running;
    changed.notify_all();
    // Bounded, so that a dialog that waited for its probes fails the test
    // instead of hanging it.
    changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
    --running;
    ++returned;
    changed.notify_all();
    return n == opens ? platform::ProbeResult::Opens : platform::ProbeResult::Absent;
  }
  bool AllRunning(int count) {
    std::lock_guard lock(mu);
    return running == count;
  }
  bool AllReturned(int count) {
    std::lock_guard lock(mu);
    return returned == count;
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
};

// Network probes run beside the GUI thread and beside each other: the dialog
// shows the local ports at once and each network port when its probe
// answers; answers that come after the dialog closed are dropped.
TEST_F(SettingsDialog, NetworkPortsJoinTheListWhenTheirProbeAnswers) {
  auto held = std::make_shared<HeldNetworkProbes>();
  held->opens = 20;
  form.PortProbe = [held](int n, const platform::PortMap& map) { return held->Probe(n, map); };
  std::map<int, std::string> ports;
  for (int n = 20; n <= 25; ++n) ports[n] = "tcp://127.0.0.1:" + std::to_string(1000 + n);
  WritePorts(ports);

  ShowWith(20, 4);
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12"}));
  EXPECT_TRUE(form.Scanning()) << "the GUI thread waited for the network";
  EXPECT_EQ(statusTexts, QStringList{"Scanning com port ..."});
  ASSERT_TRUE(WaitFor([&] { return held->AllRunning(6); }, kScanBound)) << "the probes ran one after another";
  EXPECT_TRUE(form.Scanning());

  held->Release();
  ASSERT_TRUE(WaitFor([&] { return !form.Scanning(); }, kScanBound));
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12", "COM20"}));
  EXPECT_EQ(form.SelectedPort, 20);
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), ports[20]);
  EXPECT_EQ(statusTexts, (QStringList{"Scanning com port ...", ""}));

  // Closed before the answers: they are dropped.
  auto late = std::make_shared<HeldNetworkProbes>();
  late->opens = 20;
  form.PortProbe = [late](int n, const platform::PortMap& map) { return late->Probe(n, map); };
  ShowWith(3, 4);
  ASSERT_TRUE(WaitFor([&] { return late->AllRunning(6); }, kScanBound));
  form.Button2->click();
  late->Release();
  ASSERT_TRUE(WaitFor([&] { return late->AllReturned(6); }, kScanBound));
  QApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12"}));
  EXPECT_EQ(form.SelectedPort, 3);
}

// The real probe on loopback: a listening server joins the list, a silent
// address and a refused one do not.
TEST_F(SettingsDialog, NetworkProbeOnLoopback) {
  int listener = -1;
  const int open = q418::test::FreeLoopbackPort(&listener);
  q418::test::SilentListener silent;
  const std::string served = "rfc2217://127.0.0.1:" + std::to_string(open);
  WritePorts({{20, served},
              {21, "tcp://127.0.0.1:" + std::to_string(silent.Port())},
              {22, "tcp://127.0.0.1:" + std::to_string(q418::test::FreeLoopbackPort())}});
  ShowWith(20, 4);
  ASSERT_TRUE(WaitFor([&] { return !form.Scanning(); }, kScanBound));
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12", "COM20"}));
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), served);
  ::close(listener);
}

}  // namespace
}  // namespace q418::dialogs
