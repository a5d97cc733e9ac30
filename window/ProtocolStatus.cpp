/*
 * Shows the figures of a running transfer, and of the job around it if there is one, in a
 * non-modal window of fixed size. BeginJob() sets jobRunning_, which keeps the window up when a
 * single transfer ends and hands the progress bar to UpdateJob(); EndJob() undoes this.
 * UpdateDisplay() fills the transfer's lines in both cases. Cancelling only calls the callbacks
 * and leaves the window's state alone.
 */
#include "window/ProtocolStatus.h"

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/ProgressFormat.h"

namespace q418::window {

TProtocolStatus::TProtocolStatus(QWidget* owner) : QDialog(owner) {
  setWindowTitle("Protocol Status");
  setModal(false);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  // The job's figures, above the transfer's; only while a job runs.
  jobPart_ = new QWidget(this);
  auto* jobGrid = new QGridLayout(jobPart_);
  jobGrid->setContentsMargins(0, 0, 0, 0);
  const QStringList jobCaptions = JobCaptions();
  for (int i = 0; i < jobCaptions.size(); ++i) {
    auto* caption = new QLabel(jobCaptions[i], jobPart_);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    jobGrid->addWidget(caption, i, 0);
    auto* value = new QLabel(jobPart_);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setTextFormat(Qt::PlainText);
    jobGrid->addWidget(value, i, 1);
    // The position in this list is the caption's index in JobCaptions(); UpdateJob() and
    // ValueText() rely on it.
    jobValues_ << value;
  }
  jobPart_->hide();
  layout->addWidget(jobPart_);
  auto* grid = new QGridLayout;
  const QStringList captions = ProgressCaptions();
  for (int i = 0; i < captions.size(); ++i) {
    grid->addWidget(new QLabel(captions[i], this), i, 0);
    auto* value = new QLabel(this);
    // The size is fixed before any text arrives, so the column needs its room now.
    value->setMinimumWidth(150);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(value, i, 1);
    values_ << value;
  }
  grid->addWidget(new QLabel("Progress:", this), static_cast<int>(captions.size()), 0);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  grid->addWidget(progress_, static_cast<int>(captions.size()), 1);
  layout->addLayout(grid);
  cancel_ = new QPushButton("Cancel", this);
  // Push buttons in a dialog are auto-default otherwise, and Enter could then cancel the transfer.
  cancel_->setAutoDefault(false);
  layout->addWidget(cancel_, 0, Qt::AlignHCenter);
  connect(cancel_, &QPushButton::clicked, this, &TProtocolStatus::Cancel);
  setFixedSize(sizeHint());
}

void TProtocolStatus::UpdateDisplay(const platform::TransferSnapshot& snapshot,
                                    platform::ProgressPhase phase) {
  if (phase == platform::ProgressPhase::Last) {
    if (!jobRunning_) hide();
    return;
  }
  const ProgressValues v = FormatProgress(snapshot);
  for (int i = 0; i < values_.size() && i < v.texts.size(); ++i) values_[i]->setText(v.texts[i]);
  // During a job the bar is the job's (UpdateJob).
  if (!jobRunning_) progress_->setValue(v.percent);
  // Outside a job each first phase centres the window again; during a job it is moved only when
  // hidden, so it stays where the operator put it between files.
  if (!isVisible() || (phase == platform::ProgressPhase::First && !jobRunning_)) ShowCentred();
}

void TProtocolStatus::ShowCentred() {
  if (QWidget* owner = parentWidget()) {
    const QRect area = owner->frameGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
}

void TProtocolStatus::BeginJob(const QString& title) {
  jobRunning_ = true;
  setWindowTitle(title);
  for (QLabel* value : jobValues_) value->clear();
  jobPart_->show();
  ShowJobPercent(std::nullopt);  // busy until the job knows its size
  // Room for the job's lines; names are at most 24 characters.
  jobValues_[1]->setMinimumWidth(fontMetrics().horizontalAdvance(QString(24, 'W')));
  // Showing or hiding jobPart_ changes the layout, which is activated so that sizeHint() is
  // current when the size is fixed again.
  layout()->activate();
  setFixedSize(sizeHint());
  ShowCentred();
}

void TProtocolStatus::UpdateJob(const archive::JobProgress& progress) {
  const QStringList texts = FormatJobProgress(progress);
  for (int i = 0; i < jobValues_.size() && i < texts.size(); ++i) jobValues_[i]->setText(texts[i]);
  ShowJobPercent(JobPercent(progress));
}

void TProtocolStatus::ShowJobPercent(std::optional<int> percent) {
  // A range of 0..0 is the style's busy bar.
  progress_->setRange(0, percent ? 100 : 0);
  progress_->setValue(percent.value_or(0));
}

void TProtocolStatus::EndJob() {
  jobRunning_ = false;
  // The job's callback has to be set again for each job; onCancel is left as it is.
  onJobCancel = nullptr;
  hide();
  jobPart_->hide();
  // Brings the range back to 0..100. UpdateDisplay() sets only the value, so a bar left busy would
  // stay busy in the next plain transfer.
  ShowJobPercent(0);
  setWindowTitle("Protocol Status");
  layout()->activate();
  setFixedSize(sizeHint());
}

QString TProtocolStatus::ValueText(const QString& caption) const {
  if (const qsizetype j = JobCaptions().indexOf(caption); j >= 0) return jobValues_[j]->text();
  const qsizetype i = ProgressCaptions().indexOf(caption);
  return i < 0 ? QString() : values_[i]->text();
}

int TProtocolStatus::ProgressPercent() const {
  return progress_->value();
}

bool TProtocolStatus::ProgressBusy() const {
  return progress_->maximum() == 0;
}

// Escape and the window's close button arrive here. QDialog::reject() is not called, so the window
// stays open until UpdateDisplay() or EndJob() hides it.
void TProtocolStatus::reject() {
  Cancel();
}

void TProtocolStatus::Cancel() {
  // The job is told before the transfer is; either callback may be empty.
  if (jobRunning_ && onJobCancel) onJobCancel();
  if (onCancel) onCancel();
}

}  // namespace q418::window
