/*
 * Builds the About box from labels at fixed pixel positions. The constructor fills an upper group
 * with the program's name and version and a lower one with the maker's lines, then calls
 * FormCreate, which overwrites the version placeholder. The parent widgets own the controls made
 * here, and the OK button closes the box with mrOk.
 */
#include "dialogs/About.h"

#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "platform/version/FileVersion.h"
#include "dialogs/FormStyle.h"
#include "window/Prompts.h"

namespace q418::dialogs {
namespace {

// The registered-trademark sign: a circled R, 10 x 11 pixels, transparent.
QPixmap RegisteredSign() {
  QPixmap pm(10, 11);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::red, 1));
  // Starts at half a pixel: the 1-pixel pen around x 0.5 to 9.5 covers 0 to 10, the full width of
  // the pixmap, without being cut off.
  p.drawEllipse(QRectF(0.5, 1.0, 9.0, 9.0));
  QFont f = FormFont(true, 5);
  // Replaces the 5 points given above, so the letter fits the circle whatever the screen's dots
  // per inch.
  f.setPixelSize(7);
  p.setFont(f);
  p.drawText(QRect(0, 1, 10, 10), Qt::AlignCenter, "R");
  return pm;
}

// A fictitious maker; none of these lines reaches a real address.
constexpr const char* kMakerLines[7] = {
    "Quillmoor Controls",         "14 Example Lane",        "ZZ99 9ZZ  Sampletown",
    "Tel. : +999 01 23 45 67",    "Fax : +999 01 23 45 68", "E-mail : support@quillmoor.example",
    "Web : www.quillmoor.example"};

QLabel* AddLabel(QWidget* parent, const QString& text, const QRect& geometry, QFont font,
                 Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setGeometry(geometry);
  l->setAlignment(align);
  return l;
}

}  // namespace

TAboutForm::TAboutForm(QWidget* parent, std::string exePath)
    : QDialog(parent), exePath_(std::move(exePath)) {
  setObjectName("aboutForm");
  setWindowTitle("About  Q418 File Manager");
  ApplyFormStyle(*this, 284, 371);

  GroupBox2 = new QGroupBox(this);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox2->setGeometry(8, 8, 268, 132);

  QPalette red;
  red.setColor(QPalette::WindowText, Qt::red);
  QFont title;
  title.setFamilies({"Comic Sans MS", "Comic Neue", "DejaVu Sans"});
  title.setPixelSize(19);
  title.setBold(true);
  title.setItalic(true);
  ISLabel = AddLabel(GroupBox2, "Q418 File Manager", QRect(4, 14, 260, 34), title, Qt::AlignCenter);
  ISLabel->setObjectName("ISLabel");
  ISLabel->setPalette(red);
  ISLabel->setAttribute(Qt::WA_TranslucentBackground);

  const QFont forWinFont = FormFont(true);
  // The text is measured so that it and the sign are centred together. A width of 70 puts the text
  // at (268 - 70 - 12) / 2 = 93 and the sign at 93 + 70 + 3 = 166, which leaves 92 pixels to its
  // right.
  const int forWinWidth = QFontMetrics(forWinFont).horizontalAdvance("For Windows");
  const int forWinX = (268 - forWinWidth - 12) / 2;
  ForWinLabel =
      AddLabel(GroupBox2, "For Windows", QRect(forWinX, 56, forWinWidth + 2, 18), forWinFont);
  ForWinLabel->setObjectName("ForWinLabel");
  ForWinLabel->setPalette(red);
  RegisterImage = new QLabel(GroupBox2);
  RegisterImage->setObjectName("RegisterImage");
  RegisterImage->setPixmap(RegisteredSign());
  RegisterImage->setGeometry(forWinX + forWinWidth + 3, 57, 10, 11);

  Label1 = AddLabel(GroupBox2, "Ver : ", QRect(86, 94, 34, 18), FormFont(),
                    Qt::AlignRight | Qt::AlignVCenter);
  Label1->setObjectName("Label1");
  VerLabel = AddLabel(GroupBox2, "x.x.x.x", QRect(120, 94, 100, 18), FormFont());
  VerLabel->setObjectName("VerLabel");

  GroupBox1 = new QGroupBox(this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(8, 148, 268, 172);
  int y = 12;
  for (int i = 0; i < 7; ++i) {
    const bool name = i == 0;
    MakerLines[i] = AddLabel(GroupBox1, kMakerLines[i], QRect(12, y, 248, name ? 22 : 18),
                             name ? FormFont(true, 10) : FormFont(), Qt::AlignCenter);
    y += name ? 30 : 21;
  }

  ExitCmd = new QPushButton("OK", this);
  ExitCmd->setObjectName("ExitCmd");
  ExitCmd->setFont(FormFont(true));
  ExitCmd->setGeometry(102, 332, 80, 28);
  connect(ExitCmd, &QPushButton::clicked, this, &TAboutForm::ExitCmdClick);

  // Last, because it writes into VerLabel.
  FormCreate();
}

void TAboutForm::FormCreate() {
  const std::string text = exePath_.empty() ? version::GetVersionText() : version::GetVersionText(exePath_);
  VerLabel->setText(QString::fromStdString(text));
}

void TAboutForm::ExitCmdClick() {
  done(window::mrOk);
}

}  // namespace q418::dialogs
