// The rows of the listing: fill, sort by header click, select.
#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTreeWidget>

#include "window/DeviceText.h"
#include "window/FileFormState.h"
#include "window/Pictures.h"
#include "window/Settings.h"

namespace q418::window {

void TFileForm::FillListView() {
  link::TComQ418& link = Link();
  const std::int32_t count = link.ListingCount();
  link::TQ418FileInfo info;
  QList<QTreeWidgetItem*> rows;
  for (std::int32_t i = 0; i < count; ++i) {
    link.GetListingItem(i, info);
    auto* row = new QTreeWidgetItem(
        QStringList{FromDevice(info.Name), FromDevice(info.Ext), FromDevice(info.Content)});
    row->setTextAlignment(1, Qt::AlignCenter);
    // The device's own bytes of the name, so that Get and Delete send exactly
    // what the device listed whatever the row's text shows.
    row->setData(0, kDeviceNameRole, QByteArray::fromStdString(info.Name + "." + info.Ext));
    rows << row;
  }
  DirList->addTopLevelItems(rows);
  DNbrBox->setText(QString::number(count));
}

QString TFileForm::RowFileName(int row) const {
  const QTreeWidgetItem* item = DirList->topLevelItem(row);
  return item ? item->text(0) + "." + item->text(1) : QString();
}

std::string TFileForm::RowDeviceName(int row) const {
  const QTreeWidgetItem* item = DirList->topLevelItem(row);
  return item ? item->data(0, kDeviceNameRole).toByteArray().toStdString() : std::string();
}

void TFileForm::SetHeaderPicture(int column, int picture) {
  if (column < 0 || column > 2) return;
  s_->headerPictures[static_cast<std::size_t>(column)] = picture;
  DirList->headerItem()->setIcon(column, QIcon(HeaderPixmap(picture)));
}

int TFileForm::HeaderPicture(int column) const {
  return column < 0 || column > 2 ? -1 : s_->headerPictures[static_cast<std::size_t>(column)];
}

void TFileForm::DirListColumnClick(int column) {
  // While a command runs, the listing it reads or walks is left alone: a
  // rebuild in the middle of a fill would double the rows and the count.
  if (!CommandsEnabled()) return;
  if (column == SortColumn) {
    SortDescending = SortDescending == 1 ? 0 : 1;
  } else {
    SetHeaderPicture(SortColumn, 0);
    SortColumn = column;
  }
  SetHeaderPicture(column, SortDescending + 1);
  Link().SortListing(SortColumn, SortDescending);
  DirList->clear();
  FillListView();
}

void TFileForm::SelectAllClick() {
  // All rows join the selection in one range and the list scrolls once, to
  // the last row, where a row-by-row walk would have left it. Selecting row by
  // row adds one range per row, and each addition is merged and compared with
  // every range before it: seconds for a few thousand rows, window frozen.
  const int rows = DirList->topLevelItemCount();
  if (rows > 0) {
    const QAbstractItemModel* model = DirList->model();
    const QItemSelection all(model->index(0, 0), model->index(rows - 1, 0));
    DirList->selectionModel()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    DirList->scrollToItem(DirList->topLevelItem(rows - 1));
  }
  DirList->setFocus();
}

void TFileForm::SelectEntryByName(const QString& name) {
  const int rows = DirList->topLevelItemCount();
  for (int i = 0; i < rows; ++i) {
    QTreeWidgetItem* item = DirList->topLevelItem(i);
    if (item->text(0).compare(name, Qt::CaseInsensitive) == 0) {
      item->setSelected(true);
      DirList->scrollToItem(item);
      return;
    }
  }
  if (rows > 0) DirList->topLevelItem(0)->setSelected(true);
}

}  // namespace q418::window
