// TFileForm: the file manager's main window.
//
// Owns the one link object, holds every control through which the operator
// sees the Q418's memory, and runs the workflows (initialise, refresh, filter,
// sort, send, get, delete) on the GUI thread. Link operations pump the event
// loop while they wait, so handlers may run nested: each command handler
// disables the commands around its workflow and acts only while its own
// control is enabled.
//
// Life cycle: construct, then call FormCreate() (creates the link, loads the
// settings, shows the window, runs the first initialisation). FormDestroy()
// runs from the destructor (destroys the link, writes the settings file).
// An exception that leaves a handler is shown through Prompts::Error and the
// program carries on.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/Prompts.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;
class QTreeWidget;

namespace q418::link {
class TComQ418;
}

namespace q418::window {

struct GeometryScale;

class TFileForm : public QMainWindow {
  Q_OBJECT
 public:
  // exeDir: the program's folder, ending with '/' (empty: the executable's);
  // Q418File.ini and Q418File.log lie there when a Q418File.ini does, else in
  // the user's folders (window/Settings.h).
  explicit TFileForm(std::unique_ptr<Prompts> prompts = MakeStandardPrompts(),
                     std::string exeDir = {});
  ~TFileForm() override;

  void FormCreate();
  void FormDestroy();  // runs once; later calls do nothing

  // The link; valid between FormCreate and FormDestroy.
  link::TComQ418& Link();
  Prompts& Dialogs() { return *prompts_; }
  // The specified pixel sizes grown to this system's fonts.
  const GeometryScale& Scale() const;

  // Hooks the program entry fills with the dialogs' modal showing.
  // SettingsDialog returns the modal result (mrOk stores and re-initialises).
  std::function<int()> SettingsDialog;
  std::function<void()> StatDialog;
  std::function<void()> AboutDialog;
  std::function<void(const QString& folder)> CompareWithFolder;

  // Shared operations.
  void ShowStatus(const QString& text);
  void ShowInfo(const QString& text);
  void ShowWarning(const QString& text);  // text stays in the status bar
  // A lasting note in the status bar that settings are not kept.
  void ShowNoSettingsFile();
  void SetBusyCursor(bool on);
  void DisableCommands();
  void EnableCommands();

  // Initialisation and refresh.
  void InitCommunication();         // never raises
  void RefreshListing(int filter);  // never raises
  void ShowMemorySize();
  void ShowMemoryFree();
  void ReadAndShowListing(int filter);

  // Listing view.
  void FillListView();
  void SelectEntryByName(const QString& name);
  QString RowFileName(int row) const;  // Name + "." + Ext.
  // The same name as the device's bytes, as the listing gave them.
  std::string RowDeviceName(int row) const;
  static constexpr int kDeviceNameRole = Qt::UserRole + 1;
  void SetHeaderPicture(int column, int picture);
  int HeaderPicture(int column) const;

  // False, after the "Please init communication" warning, while the line
  // is not initialised.
  bool CommunicationReady();

  // Send, get and delete.
  struct SelectedRow;
  // The selected rows; none, after telling the operator why, when the line
  // is not initialised or nothing is selected.
  std::vector<SelectedRow> RowsToWorkOn();
  void SendFiles();                         // asks for the files with OpenDlg
  void SendFiles(const QStringList& files);  // files dropped onto the list
  void GetFiles();
  void DeleteFiles();
  int AskOverwrite(const QString& local, const QString& name);
  static int DialogFilterFor(const QString& name);  // 1..7
  static QStringList DialogFilterList(bool forSave);

  // Event handlers (each is wrapped: an escaping exception shows the error box).
  void RefreshCmdClick();
  void RefreshAllClick();
  void SendCmdClick();
  void GetCmdClick();
  void DelCmdClick();
  void InitComClick();
  void SetMenuClick();
  void StatMenuClick();
  void AboutClick();
  void FilterBoxChange(int index);
  void DirListColumnClick(int column);
  void SelectAllClick();
  void ExitClick();
  void DropFilesClick(const QStringList& files);  // local files dropped on DirList

  // Controls, named by role.
  QGroupBox* VerGroup = nullptr;
  QLineEdit* VerBox = nullptr;
  QGroupBox* RefreshGroup = nullptr;
  QComboBox* FilterBox = nullptr;
  QGroupBox* DirGroup = nullptr;
  QTreeWidget* DirList = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* DirFreeLabel = nullptr;
  QLabel* DirFreeBox = nullptr;
  QLabel* DirKoLabel = nullptr;
  QLabel* DirSizeLabel = nullptr;
  QLabel* DirSizeBox = nullptr;
  QLabel* DirKoLabelS = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* DNbrBox = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* FNbrBox = nullptr;
  QPushButton* RefreshCmd = nullptr;
  QPushButton* SendCmd = nullptr;
  QPushButton* GetCmd = nullptr;
  QPushButton* DelCmd = nullptr;
  QStatusBar* StatusBar = nullptr;
  QLabel* StatusText = nullptr;  // the status bar's one panel
  QMenu* FileMenu = nullptr;
  QMenu* ComMenu = nullptr;
  QMenu* HelpMenu = nullptr;
  QAction* RefreshAll = nullptr;
  QAction* SelectAll = nullptr;
  QAction* Exit = nullptr;
  QAction* InitCom = nullptr;
  QAction* SetMenu = nullptr;
  QAction* StatMenu = nullptr;
  QAction* About = nullptr;

  // State of the two file dialogs between showings.
  FileDialogState OpenDlg;
  FileDialogState SaveDlg;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void BuildMenus();
  void BuildDesktopHabits();  // F5, Delete, Enter, double click, drops
  bool CommandsEnabled() const;
  // After a send: selects the rows of the sent files.
  void SelectSentFiles(const QStringList& files);
  void SendChosenFiles(const QStringList& files);
  void ClearFigures();
  // Runs a handler body; an exception that leaves it goes to the error box.
  void Guarded(const std::function<void()>& body);
  void ReportWorkflowFailure(bool clearListing);

  struct State;
  std::unique_ptr<State> s_;
  std::unique_ptr<Prompts> prompts_;
};

// The one main window of the program run (set by FormCreate, cleared by
// FormDestroy); the dialogs use it for ShowStatus and the link.
extern TFileForm* FileForm;

}  // namespace q418::window
