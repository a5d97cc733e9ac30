// TProtocolStatus: the non-modal "Protocol Status" window of a transfer.
// Shown, centred on its owner window, at the first notification, refreshed at
// each further one and hidden at the last. "Cancel" calls onCancel, which the
// transfer engine sets. Called on the GUI thread only.
#pragma once

#include <QDialog>
#include <QList>

#include "platform/ProgressDisplay.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace q418::window {

class TProtocolStatus : public QDialog, public platform::ProgressDisplay {
  Q_OBJECT
 public:
  explicit TProtocolStatus(QWidget* owner);
  void UpdateDisplay(const platform::TransferSnapshot& snapshot,
                     platform::ProgressPhase phase) override;

  QString ValueText(const QString& caption) const;  // "" for an unknown caption
  int ProgressPercent() const;
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  void reject() override;  // Esc or the close box: cancel as the button does

 private:
  void Cancel();

  QList<QLabel*> values_;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace q418::window
