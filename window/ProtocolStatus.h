// TProtocolStatus: the non-modal "Protocol Status" window of a transfer.
// Shown, centred on its owner window, at the first notification, refreshed at
// each further one and hidden at the last. "Cancel" calls onCancel, which the
// transfer engine sets. Called on the GUI thread only.
//
// A job of many transfers (a backup, a restore) brackets them with BeginJob
// and EndJob: the window then also shows file i of n, its name, the job's
// bytes and time left, its bar follows the job (busy while the job's size is
// not known), it stays up between the transfers, and "Cancel" calls
// onJobCancel as well, which stops the job after the current file.
#pragma once

#include <QDialog>
#include <QList>

#include "archive/JobObserver.h"
#include "platform/ProgressDisplay.h"

#include <functional>
#include <optional>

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

  void BeginJob(const QString& title);  // shows the window at once
  void UpdateJob(const archive::JobProgress& progress);
  void EndJob();  // hides the window
  bool JobRunning() const { return jobRunning_; }
  std::function<void()> onJobCancel;

  // Transfer and job captions alike; "" for an unknown caption.
  QString ValueText(const QString& caption) const;
  int ProgressPercent() const;  // 0 while the bar is busy
  bool ProgressBusy() const;
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  void reject() override;  // Esc or the close box: cancel as the button does

 private:
  void Cancel();
  void ShowCentred();
  void ShowJobPercent(std::optional<int> percent);  // nullopt: busy

  QList<QLabel*> values_;
  QWidget* jobPart_ = nullptr;
  QList<QLabel*> jobValues_;
  bool jobRunning_ = false;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace q418::window
