// TStatForm: the modal statistics box. Shows the link's four transfer
// counters and the text of the last serial line error, and resets either
// pair of counters. It keeps no data of its own: every showing reads the
// link again, and reading the line error clears it in the port (so a line
// error is shown once).
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>

class QGroupBox;
class QLabel;
class QPushButton;

namespace q418::link {
class TComQ418;
}

namespace q418::dialogs {

// "none", "COMM.DRV Overrun", "UART Overrun", "UART Parity error",
// "UART Framing error", or "Transmit error" for 9 and every other code.
QString LineErrorText(std::uint16_t code);

class TStatForm : public QDialog {
  Q_OBJECT
 public:
  // link: asked at each showing for the link object, which may be absent
  // (nullptr); empty means the main window's link.
  explicit TStatForm(QWidget* parent = nullptr, std::function<link::TComQ418*()> link = {});

  void FormShow();
  void SendResetCmdClick();
  void GetResetCmdClick();
  void Button1Click();

  QGroupBox* SendBox = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* SendFCntBox = nullptr;
  QLabel* SendECntBox = nullptr;
  QPushButton* SendResetCmd = nullptr;
  QGroupBox* ReceiveBox = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* GetFCntBox = nullptr;
  QLabel* GetECntBox = nullptr;
  QPushButton* GetResetCmd = nullptr;
  QGroupBox* LineGroup = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* LineBox = nullptr;
  QPushButton* Button1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  link::TComQ418* CurrentLink() const;

  std::function<link::TComQ418*()> link_;
};

}  // namespace q418::dialogs
