// The compare view: a window "Compare with <folder>" that lists every file of
// a backup folder and of the Q418 with its status (same, changed, only on the
// Q418, only in the folder), shows the line diff of a changed text program,
// and copies the selected files either way ("Get from Q418": the folder takes
// the Q418's version; "Send to Q418": the Q418 takes the folder's).
//
// Its jobs (the compare, a get, a send) run on the GUI thread through the
// main window's link, like every workflow: the link pumps the event loop
// while it waits, so rows appear as they are compared and "Stop" is heard.
// While a job runs the main window's commands are disabled; a button of this
// window acts only while they are enabled, so that two link operations never
// nest. The operator's answers come through the main window's Prompts.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/CompareRows.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace q418::archive {
struct JobContext;
struct Manifest;
}  // namespace q418::archive

namespace q418::window {

class TDiffPane;
class TFileForm;

// A main window of its own, so that the desktop and its screen readers take
// it for a window (announced by its title), not for a bare pane.
class TCompareWindow : public QMainWindow {
  Q_OBJECT
 public:
  // folder: the backup folder, as the operator chose it.
  TCompareWindow(TFileForm& form, const QString& folder);
  ~TCompareWindow() override;

  // Compares the folder with the Q418 from scratch: the rows are cleared and
  // come back one by one. Returns when the compare is done, stopped or has
  // failed (the failure is shown).
  void CompareFiles();
  void GetFromQ418Click();
  void SendToQ418Click();
  void StopClick();  // ends a running job after the file in flight
  bool Running() const { return running_; }

  // The row of a device file ("NAME.EXT" as the device's bytes).
  const CompareEntry* Entry(const std::string& deviceName) const;
  QTreeWidgetItem* Item(const std::string& deviceName) const;
  static constexpr int kDeviceNameRole = Qt::UserRole + 1;

  // Controls, named by role.
  QTreeWidget* RowList = nullptr;  // Name, Ext., Content, Status
  QCheckBox* HideSameBox = nullptr;
  QLabel* DiffTitle = nullptr;
  TDiffPane* DiffPane = nullptr;
  QPushButton* GetCmd = nullptr;
  QPushButton* SendCmd = nullptr;
  QPushButton* StopCmd = nullptr;
  QPushButton* CloseCmd = nullptr;
  QLabel* SummaryText = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class Observer;
  struct CommandsHeld;

  void BuildControls();
  // Runs body as a job: buttons and the main window's commands held, link
  // failures shown.
  void RunJob(const std::function<void(const archive::JobContext&)>& body);
  // Closes the window when a close was asked for during the job just ended;
  // the last step of a public operation, as the window may then go.
  void ClosePending();
  void AddRow(const archive::CompareRow& row);
  void ShowRow(QTreeWidgetItem* item, const CompareEntry& entry);
  void ApplyFilter();
  void ShowSelected();
  void UpdateButtons();
  void ShowSummary();
  void ShowProgress(std::size_t fileIndex, std::size_t fileCount, const std::string& deviceName);
  void Fail(const QString& text);
  // The selected rows a button acts on.
  std::vector<const archive::CompareRow*> SelectedRows(bool (*eligible)(CompareStatus)) const;
  // Content texts of the Q418's files, from the link's last listing.
  void TakeDeviceContents();
  void ReadDeviceContents();  // reads the listing again (after a send)

  TFileForm& form_;
  QString folder_;
  std::string folderPath_;                       // file system bytes
  std::map<std::string, CompareEntry> entries_;  // by device name
  std::map<std::string, std::string> deviceContents_;
  std::unique_ptr<archive::Manifest> manifest_;  // the folder's, when it has a readable one
  bool running_ = false;
  bool stopRequested_ = false;
  bool stopped_ = false;  // the last compare was stopped
  bool closePending_ = false;
};

// Opens a compare view of folder against the Q418 and runs its compare.
// Returns the window (it deletes itself when closed, which may already be
// under way), or null when the line is not initialised (the operator was
// told).
QPointer<TCompareWindow> ShowCompareWindow(TFileForm& form, const QString& folder);

}  // namespace q418::window
