// The compare view's diff pane: a unified diff shown monospaced, each changed
// line marked twice over (its "+" or "-" sign, kept in the text, and a
// coloured ground), so that the marks read without colour too. Read only.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <string>

namespace q418::window {

class TDiffPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TDiffPane(QWidget* parent);

  // A unified diff (device bytes, ISO 8859-1) with its marked lines.
  void ShowDiff(const std::string& unifiedDiff);
  // A plain note in place of a diff (an identical file, a binary one...).
  void ShowNote(const QString& text);

 private:
  class Highlighter;
  Highlighter* highlighter_;  // owned by the document
};

}  // namespace q418::window
