/*
 * Builds the statistics dialog at fixed positions and moves numbers between its labels and the
 * link. Each showing passes through showEvent to FormShow, which asks CurrentLink for the link and
 * copies its counters into the labels as text. That text is a snapshot: nothing refreshes it while
 * the dialog stays open. The two reset handlers write zeros to the link and to their own labels,
 * leaving the other labels as they were.
 */
#include "dialogs/Stat.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

#include "dialogs/FormStyle.h"
#include "link/ComQ418.h"
#include "window/FileManager.h"
#include "window/Prompts.h"

namespace q418::dialogs {

// The code is compared as one number, not as bit flags: 3 gives the parity text, not both overrun
// texts.
QString LineErrorText(std::uint16_t code) {
  switch (code) {
    case 0:
      return "none";
    case 1:
      return "COMM.DRV Overrun";
    case 2:
      return "UART Overrun";
    case 3:
      return "UART Parity error";
    case 4:
      return "UART Framing error";
    default:  // 9 (break received) and anything the port service may add
      return "Transmit error";
  }
}

namespace {

// The parent owns the new widget and deletes it; the rectangle is in the parent's coordinates.
QGroupBox* AddGroup(QWidget* parent, const char* name, const QString& caption, const QRect& r) {
  auto* g = new QGroupBox(caption, parent);
  g->setObjectName(name);
  g->setFont(FormFont(true));  // bold caption; the children set their own font
  g->setGeometry(r);
  return g;
}

QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, const QRect& r,
                 Qt::Alignment align) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setFont(FormFont());
  l->setGeometry(r);
  // Callers pass only the horizontal part; setAlignment replaces both parts, so the vertical
  // centring is added here.
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}

QPushButton* AddReset(QWidget* parent, const char* name, int y) {
  auto* b = new QPushButton("Reset", parent);
  b->setObjectName(name);
  b->setFont(FormFont());
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then click
  // Reset and zero the counters.
  b->setAutoDefault(false);
  b->setGeometry(186, y, 56, 22);
  return b;
}

}  // namespace

// The link function is only stored here, so the placeholder texts stay in the value labels until
// the first FormShow.
TStatForm::TStatForm(QWidget* parent, std::function<link::TComQ418*()> link)
    : QDialog(parent), link_(std::move(link)) {
  setObjectName("StatForm");
  setWindowTitle("Q418 File Manager Statistics");
  ApplyFormStyle(*this, 274, 321);

  // Titles right-aligned to one column, values to their right, "Reset"
  // at the right edge beside the second row.
  constexpr int kTitleX = 12, kTitleW = 86, kValueX = 104, kValueW = 76;
  constexpr auto kRight = Qt::AlignRight, kLeft = Qt::AlignLeft;

  SendBox = AddGroup(this, "SendBox", "Sended Files ", QRect(8, 8, 258, 84));
  // Titles end at 12 + 86 = 98 and values run from 104 to 180, which leaves 6 pixels before the
  // Reset button at 186.
  Label1 = AddLabel(SendBox, "Label1", "Total Files :", QRect(kTitleX, 26, kTitleW, 18), kRight);
  Label2 = AddLabel(SendBox, "Label2", "Total Errors :", QRect(kTitleX, 52, kTitleW, 18), kRight);
  SendFCntBox = AddLabel(SendBox, "SendFCntBox", "FCnt", QRect(kValueX, 26, kValueW, 18), kLeft);
  SendECntBox = AddLabel(SendBox, "SendECntBox", "ECnt", QRect(kValueX, 52, kValueW, 18), kLeft);
  SendResetCmd = AddReset(SendBox, "SendResetCmd", 50);

  ReceiveBox = AddGroup(this, "ReceiveBox", "Received Files ", QRect(8, 100, 258, 84));
  Label3 = AddLabel(ReceiveBox, "Label3", "Total Files :", QRect(kTitleX, 26, kTitleW, 18), kRight);
  Label4 =
      AddLabel(ReceiveBox, "Label4", "Total Errors :", QRect(kTitleX, 52, kTitleW, 18), kRight);
  GetFCntBox = AddLabel(ReceiveBox, "GetFCntBox", "FCnt", QRect(kValueX, 26, kValueW, 18), kLeft);
  GetECntBox = AddLabel(ReceiveBox, "GetECntBox", "ECnt", QRect(kValueX, 52, kValueW, 18), kLeft);
  GetResetCmd = AddReset(ReceiveBox, "GetResetCmd", 50);

  LineGroup = AddGroup(this, "LineGroup", "RS232 Line ", QRect(8, 192, 258, 60));
  Label5 = AddLabel(LineGroup, "Label5", "Last Error :", QRect(kTitleX, 26, kTitleW, 18), kRight);
  LineBox = AddLabel(LineGroup, "LineBox", "LineBox", QRect(kValueX, 26, 146, 18), kLeft);

  Button1 = new QPushButton("OK", this);
  Button1->setObjectName("Button1");
  Button1->setFont(FormFont(true));
  Button1->setAutoDefault(false);
  Button1->setGeometry(97, 276, 80, 28);

  connect(SendResetCmd, &QPushButton::clicked, this, &TStatForm::SendResetCmdClick);
  connect(GetResetCmd, &QPushButton::clicked, this, &TStatForm::GetResetCmdClick);
  connect(Button1, &QPushButton::clicked, this, &TStatForm::Button1Click);
}

// The result may be null and must be tested at each use. A supplied function that returns null is
// final: the main window's link is not tried instead.
link::TComQ418* TStatForm::CurrentLink() const {
  if (link_) return link_();
  // FileForm is set only while the main window holds its link.
  return window::FileForm ? &window::FileForm->Link() : nullptr;
}

void TStatForm::showEvent(QShowEvent* event) {
  // Runs before the first paint of each showing, not on window-system
  // re-exposures.
  if (!event->spontaneous()) FormShow();
  QDialog::showEvent(event);
}

void TStatForm::FormShow() {
  link::TComQ418* link = CurrentLink();
  if (!link) {
    // Blank labels mean there is no link, as distinct from a count of 0, and remove numbers left
    // from an earlier showing.
    for (QLabel* l : {SendFCntBox, SendECntBox, GetFCntBox, GetECntBox, LineBox}) l->clear();
    return;
  }
  SendFCntBox->setText(QString::number(link->SentFiles));
  SendECntBox->setText(QString::number(link->SentErrors));
  GetFCntBox->setText(QString::number(link->ReceivedFiles));
  GetECntBox->setText(QString::number(link->ReceivedErrors));
  LineBox->setText(LineErrorText(link->LineError()));
}

void TStatForm::SendResetCmdClick() {
  if (link::TComQ418* link = CurrentLink()) {
    link->SentFiles = 0;
    link->SentErrors = 0;
  }
  // Set directly rather than through FormShow, which would read the line error again and could
  // replace the text still on display. Without a link the labels still change to 0.
  SendFCntBox->setText("0");
  SendECntBox->setText("0");
}

void TStatForm::GetResetCmdClick() {
  if (link::TComQ418* link = CurrentLink()) {
    link->ReceivedFiles = 0;
    link->ReceivedErrors = 0;
  }
  GetFCntBox->setText("0");
  GetECntBox->setText("0");
}

// Ends exec() with mrOk. Resets have already reached the link by then, so OK applies nothing
// further.
void TStatForm::Button1Click() {
  done(window::mrOk);
}

}  // namespace q418::dialogs
