#include "window/DiffPane.h"

#include <QFontDatabase>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include "window/DeviceText.h"

namespace q418::window {

// Colours of a unified diff's lines: the folder's lines ("-") on red, the
// Q418's ("+") on green, hunk headers in blue, file headers in bold.
class TDiffPane::Highlighter : public QSyntaxHighlighter {
 public:
  explicit Highlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}
  bool active = false;  // notes are not coloured

 protected:
  void highlightBlock(const QString& line) override {
    if (!active || line.isEmpty()) return;
    QTextCharFormat format;
    if (line.startsWith("+++") || line.startsWith("---")) {
      format.setFontWeight(QFont::Bold);
    } else if (line.startsWith("@@")) {
      format.setForeground(QColor(20, 60, 170));
    } else if (line.startsWith('+')) {
      format.setForeground(QColor(0, 90, 30));
      format.setBackground(QColor(215, 245, 215));
    } else if (line.startsWith('-')) {
      format.setForeground(QColor(150, 0, 0));
      format.setBackground(QColor(250, 215, 215));
    } else {
      return;
    }
    setFormat(0, static_cast<int>(line.size()), format);
  }
};

TDiffPane::TDiffPane(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  highlighter_ = new Highlighter(document());
}

void TDiffPane::ShowDiff(const std::string& unifiedDiff) {
  highlighter_->active = true;
  QString text = FromDevice(unifiedDiff);
  // Line ends come without their CR (a differing one is marked in words); a
  // CR left inside a line would show as a box.
  text.remove('\r');
  if (text.endsWith('\n')) text.chop(1);
  setPlainText(text);
}

void TDiffPane::ShowNote(const QString& text) {
  highlighter_->active = false;
  setPlainText(text);
}

}  // namespace q418::window
