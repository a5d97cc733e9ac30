// TSettingsFrm: the modal settings dialog, where the operator picks the PC's
// serial port, the line speed and the two transfer options.
//
// It touches only the settings variables (window/Settings.h) and the main
// window's status bar; it never calls the link, writes the settings file or
// opens a port for use. Each showing scans COM1 to COM255 through the port
// map of the settings file ([Ports]) and starts from the current variables.
// exec() returns mrOk (1) after OK stored the choices, mrCancel (2) after
// Cancel or closing the window; the caller saves and re-initialises on OK.
//
// Local devices are probed at once. A network port's probe (a name to
// resolve, a connection to try, up to 1 s) runs on a worker thread and never
// holds the GUI thread: the port joins the list, in its numeric place, when
// its answer comes; "Scanning com port ..." stays until the last one. The
// answers of a scan that a new scan or the dialog's closing left behind are
// dropped.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>

#include "platform/serial/ComPort.h"
#include "platform/serial/PortMap.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;

namespace q418::dialogs {

class TSettingsFrm : public QDialog {
  Q_OBJECT
 public:
  // showStatus: where the scan's status texts go; empty means the main
  // window's status bar (when there is one).
  explicit TSettingsFrm(QWidget* parent = nullptr,
                        std::function<void(const QString&)> showStatus = {});

  void FormShow();
  void ScanPorts();
  void ComBoxChange();
  void Button1Click();
  void Button2Click();

  // How the scan tries a port number (replaceable for tests).
  std::function<platform::ProbeResult(int, const platform::PortMap&)> PortProbe =
      [](int n, const platform::PortMap& map) { return platform::TComPort::PortProbe(n, map); };

  // The port that OK stores into ComNumber; -1 when none is chosen.
  int SelectedPort = -1;

  QGroupBox* SerialGroup = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* ComBox = nullptr;
  QComboBox* BaudBox = nullptr;
  // The device the shown port number maps to, e.g. "/dev/ttyUSB0", and why
  // it cannot be used now: held by another program, or not accessible.
  QLabel* DeviceLabel = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QCheckBox* FTPTOBox = nullptr;
  QCheckBox* FTPLogBox = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;

  void reject() override;  // closing the window counts as Cancel
  void done(int result) override;  // drops the answers still due

  // Whether network probes of the last scan are still due.
  bool Scanning() const;

 protected:
  void showEvent(QShowEvent* event) override;
  // Escape does not close: the form has no cancel button.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowStatus(const QString& text);
  void ShowDevice();
  void AddPort(int n, platform::ProbeResult found);
  void TakeNetworkAnswers();
  void AbandonScan();

  struct NetworkScan;  // shared with the probing workers
  std::shared_ptr<NetworkScan> scan_;
  QTimer* answers_ = nullptr;

  std::function<void(const QString&)> showStatus_;
  platform::PortMap map_;  // of the last scan
};

}  // namespace q418::dialogs
