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
  auto* grid = new QGridLayout;
  const QStringList captions = ProgressCaptions();
  for (int i = 0; i < captions.size(); ++i) {
    grid->addWidget(new QLabel(captions[i], this), i, 0);
    auto* value = new QLabel(this);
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
  cancel_->setAutoDefault(false);
  layout->addWidget(cancel_, 0, Qt::AlignHCenter);
  connect(cancel_, &QPushButton::clicked, this, &TProtocolStatus::Cancel);
  setFixedSize(sizeHint());
}

void TProtocolStatus::UpdateDisplay(const platform::TransferSnapshot& snapshot,
                                    platform::ProgressPhase phase) {
  if (phase == platform::ProgressPhase::Last) {
    hide();
    return;
  }
  const ProgressValues v = FormatProgress(snapshot);
  for (int i = 0; i < values_.size() && i < v.texts.size(); ++i) values_[i]->setText(v.texts[i]);
  progress_->setValue(v.percent);
  if (phase == platform::ProgressPhase::First || !isVisible()) {
    if (QWidget* owner = parentWidget()) {
      const QRect area = owner->frameGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
  }
}

QString TProtocolStatus::ValueText(const QString& caption) const {
  const qsizetype i = ProgressCaptions().indexOf(caption);
  return i < 0 ? QString() : values_[i]->text();
}

int TProtocolStatus::ProgressPercent() const {
  return progress_->value();
}

void TProtocolStatus::reject() {
  Cancel();
}

void TProtocolStatus::Cancel() {
  if (onCancel) onCancel();
}

}  // namespace q418::window
