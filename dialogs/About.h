// TAboutForm: the modal About box. Names the program, shows the file version
// read from the executable's version stamp (or "undef"), and the maker's name
// and contact lines. The version is read once, when the form is created.
#pragma once

#include <QDialog>
#include <string>

class QGroupBox;
class QLabel;
class QPushButton;

namespace q418::dialogs {

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  // exePath: the executable whose version is shown; empty means the running one.
  explicit TAboutForm(QWidget* parent = nullptr, std::string exePath = {});

  void FormCreate();
  void ExitCmdClick();

  QGroupBox* GroupBox2 = nullptr;
  QLabel* ISLabel = nullptr;
  QLabel* ForWinLabel = nullptr;
  QLabel* RegisterImage = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* VerLabel = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* MakerLines[7] = {};  // name, street, town, telephone, fax, e-mail, web
  QPushButton* ExitCmd = nullptr;

 private:
  std::string exePath_;
};

}  // namespace q418::dialogs
