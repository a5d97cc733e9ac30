// Send File, Get File and Delete File. Each batch stops at its first failure
// and reports it; the selected rows are copied at the start, so the walk is
// not disturbed by header clicks or selection changes while the link waits.
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QTreeWidget>
#include <algorithm>

#include "window/DeviceText.h"
#include "window/FileFormState.h"
#include "window/Settings.h"

namespace q418::window {

struct TFileForm::SelectedRow {
  int position;
  QString fileName;        // Name + "." + Ext., as shown
  std::string deviceName;  // the same, as the device's bytes
};

namespace {

// Folder part of a path, with its trailing separator; "" when it has none.
QString FolderPart(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  return slash < 0 ? QString() : path.left(slash + 1);
}

// A Q418 name used as a local file name must stay inside the chosen folder,
// and one that goes into a command line must hold no control byte.
bool SafeLocalName(const QString& name) {
  return link::TComQ418::IsSafeDeviceName(name.toStdString());
}

// "Sending PROG1.Q4I (2 of 3)...": index counts from 0.
template <typename N>
QString Doing(const char* verb, const QString& name, N index, N count) {
  QString text = QString(verb) + " " + name;
  if (count > 1) text += " (" + QString::number(index + 1) + " of " + QString::number(count) + ")";
  return text + "...";
}

}  // namespace

QStringList TFileForm::DialogFilterList(bool forSave) {
  return {"ISO Files   (*.Q4I)|*.Q4I",
          "MultiStep Files   (*.Q4U)|*.Q4U",
          forSave ? "ISO - MultiStep Files   (*.Q4I, *.Q4U)|*.Q4I; *.Q4U"
                  : "ISO - MultiStep Files   (*.Q4I, *.Q4U)|*.Q4I;*.Q4U",
          "FctM - System Files   (*.Q4M)|*.Q4M",
          "Configuration Files   (*.INI)|*.INI",
          "All Q418 Files|*.Q4i; *.Q4U; *.Q4M; *.INI; *.TXT; *.BRK; *.BRI; *.LOG",
          "Text Files   (*.TXT)|*.TXT"};
}

int TFileForm::DialogFilterFor(const QString& name) {
  const qsizetype dot = name.lastIndexOf('.');
  const QString ext = dot < 0 ? QString() : name.mid(dot);
  if (ext == ".Q4I") return 1;
  if (ext == ".Q4U") return 2;
  if (ext == ".Q4M") return 4;
  if (ext == ".INI") return 5;
  if (ext == ".TXT") return 7;
  return 6;
}

int TFileForm::AskOverwrite(const QString& local, const QString& name) {
  const QString text =
      "Overwrite file : " + local + "\r\n\r\n" + "Replace with : Q418 :\\" + name + "\r\n";
  return prompts_->Confirm(this, text, true);
}

void TFileForm::ReportWorkflowFailure(bool clearListing) {
  try {
    throw;
  } catch (const link::EComQ418& e) {
    ShowWarning(LinkFailureText(e, Link().PortLost()));
    if (clearListing) {
      DirFreeBox->clear();
      FNbrBox->clear();
      DNbrBox->clear();
      DirList->clear();
    }
  } catch (const std::exception& e) {
    ShowWarning(MessageText(e.what()));
  }
}

namespace {

std::vector<TFileForm::SelectedRow> SelectedRows(const QTreeWidget& list) {
  std::vector<TFileForm::SelectedRow> rows;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = list.topLevelItem(i);
    if (item->isSelected())
      rows.push_back({i, item->text(0) + "." + item->text(1),
                      item->data(0, TFileForm::kDeviceNameRole).toByteArray().toStdString()});
  }
  return rows;
}

}  // namespace

std::vector<TFileForm::SelectedRow> TFileForm::RowsToWorkOn() {
  if (!CommunicationReady()) return {};
  std::vector<SelectedRow> rows = SelectedRows(*DirList);
  if (rows.empty()) ShowInfo(kPleaseSelect);
  return rows;
}

void TFileForm::SendFiles() {
  if (Link().TransferInProgress()) return;
  if (!CommunicationReady()) return;
  OpenDlg.filterPosition = FilterBox->currentIndex() + 1;
  const QStringList files = prompts_->OpenFiles(this, OpenDlg);
  if (files.isEmpty()) return;
  SendChosenFiles(files);
}

void TFileForm::SendFiles(const QStringList& files) {
  if (Link().TransferInProgress()) return;
  if (!CommunicationReady()) return;
  if (files.isEmpty()) return;
  SendChosenFiles(files);
}

void TFileForm::SendChosenFiles(const QStringList& files) {
  link::TComQ418& link = Link();
  try {
    for (qsizetype i = 0; i < files.size(); ++i) {
      ShowStatus(Doing("Sending", QFileInfo(files[i]).fileName(), i, files.size()));
      link.SendFile(files[i].toStdString());
    }
    ShowStatus(kReadingFigures);
    ShowMemoryFree();
    ReadAndShowListing(FilterIndex);
    SelectSentFiles(files);
  } catch (...) {
    ReportWorkflowFailure(true);
  }
}

void TFileForm::SelectSentFiles(const QStringList& files) {
  // Name and extension must both match: the Q418 keeps each file under its
  // name in upper case, and a file the filter does not list selects nothing.
  for (const QString& file : files) {
    const QString device =
        QString::fromStdString(link::TComQ418::DeviceNameFor(file.toStdString()));
    const qsizetype dot = device.indexOf('.');
    const QString name = dot < 0 ? device : device.left(dot);
    const QString ext = dot < 0 ? QString() : device.mid(dot + 1);
    for (int i = 0; i < DirList->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = DirList->topLevelItem(i);
      if (row->text(0).compare(name, Qt::CaseInsensitive) == 0 &&
          row->text(1).compare(ext, Qt::CaseInsensitive) == 0) {
        row->setSelected(true);
        DirList->scrollToItem(row);
      }
    }
  }
}

void TFileForm::GetFiles() {
  link::TComQ418& link = Link();
  if (link.TransferInProgress()) return;
  const std::vector<SelectedRow> rows = RowsToWorkOn();
  if (rows.empty()) return;
  const QString& first = rows.front().fileName;
  if (rows.size() == 1) {
    SaveDlg.hideReadOnly = false;
    SaveDlg.resizable = false;
    SaveDlg.filterPosition = DialogFilterFor(first);
  } else {
    SaveDlg.filterPosition = 6;
  }
  SaveDlg.fileName = FolderPart(SaveDlg.fileName) + first;
  if (!prompts_->SaveFile(this, SaveDlg)) return;

  int answer = mrNo;
  // A get changes neither figures nor listing: the status it found comes back.
  const QString before = StatusText->text();
  try {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const QString& name = rows[k].fileName;
      if (k > 0) {
        if (!SafeLocalName(name)) {
          ShowWarning("Invalid file name : " + name);
          return;
        }
        SaveDlg.fileName = FolderPart(SaveDlg.fileName) + name;
      }
      const QString local = SaveDlg.fileName;
      bool overwrite = false;
      if (QFileInfo::exists(local)) {
        if (answer != mrAll) answer = AskOverwrite(local, name);
        if (answer == mrCancel) break;
        if (answer == mrNo) continue;
        if (answer != mrYes && answer != mrAll) break;
        overwrite = true;
      }
      ShowStatus(Doing("Getting", name, k, rows.size()));
      link.GetFile(rows[k].deviceName, local.toStdString(), overwrite);
    }
    ShowStatus(before);
  } catch (...) {
    ReportWorkflowFailure(false);
  }
}

void TFileForm::DeleteFiles() {
  const std::vector<SelectedRow> rows = RowsToWorkOn();
  if (rows.empty()) return;
  const QString question = rows.size() == 1 ? "Do you want to delete : " + rows.front().fileName
                                            : "Do you want to delete the " +
                                                  QString::number(rows.size()) + " selected files";
  if (prompts_->Confirm(this, question, false) != mrYes) return;
  link::TComQ418& link = Link();
  try {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      ShowStatus(Doing("Deleting", rows[k].fileName, k, rows.size()));
      link.DeleteDeviceFile(rows[k].deviceName);
    }
    ShowStatus(kReadingFigures);
    ShowMemoryFree();
    ReadAndShowListing(FilterIndex);
  } catch (...) {
    ReportWorkflowFailure(true);
  }
}

}  // namespace q418::window
