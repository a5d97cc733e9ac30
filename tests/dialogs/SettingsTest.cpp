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
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/PtyPair.h"
#include "tests/support/Ser2net.h"
#include "QtPrinters.h"
#include "dialogs/Settings.h"
#include "platform/serial/ComPort.h"
#include "window/Prompts.h"
#include "window/Settings.h"

namespace q418::dialogs {
namespace {

using q418::test::PtyPair;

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


// Network probes run beside the GUI thread: the dialog shows the local ports
// at once and each network port when its connection opened; silent ones
// never join, and answers that come after the dialog closed are dropped.
TEST_F(SettingsDialog, NetworkPortsJoinTheListWhenTheirConnectionOpens) {
  int listener = -1;
  const int open = q418::test::FreeLoopbackPort(&listener);
  q418::test::SilentListener silent;
  const std::string served = "rfc2217://127.0.0.1:" + std::to_string(open);
  std::map<int, std::string> ports{{20, served}};
  for (int n = 21; n <= 25; ++n)  // none answers; each probe gives up after 1 s
    ports[n] = "tcp://127.0.0.1:" + std::to_string(silent.Port());
  ports[26] = "tcp://127.0.0.1:" + std::to_string(q418::test::FreeLoopbackPort());  // refused
  WritePorts(ports);
  auto start = std::chrono::steady_clock::now();
  ShowWith(20, 4);
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12"}));
  // Had the GUI thread waited for the network, the silent probes would have
  // given up and the scan would be over.
  EXPECT_TRUE(form.Scanning()) << "the GUI thread waited for the network";
  EXPECT_EQ(statusTexts, QStringList{"Scanning com port ..."});

  while (form.Scanning() && std::chrono::steady_clock::now() - start < std::chrono::seconds(4))
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_FALSE(form.Scanning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
      << "five silent probes ran one after another";
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12", "COM20"}));
  EXPECT_EQ(form.SelectedPort, 20);
  EXPECT_EQ(form.DeviceLabel->text().toStdString(), served);
  EXPECT_EQ(statusTexts, (QStringList{"Scanning com port ...", ""}));

  // Closed before the answers: they are dropped.
  ShowWith(3, 4);
  form.Button2->click();
  start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1300))
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(Entries(*form.ComBox), (QStringList{"COM3", "COM7", "COM12"}));
  EXPECT_EQ(form.SelectedPort, 3);
  ::close(listener);
}

}  // namespace
}  // namespace q418::dialogs
