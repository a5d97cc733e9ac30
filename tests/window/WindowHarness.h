// Drives the real main window against the simulated Q418: a temporary program
// folder whose Q418File.ini maps COM1 to the simulator's pty, and scripted
// answers for every message box and file dialog.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/Simulator.h"
#include "window/FileManager.h"
#include "window/RestoreQuestion.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace q418::window::test {

// One box or dialog the window showed.
struct Shown {
  enum Kind { Info, Warning, Confirm, ConfirmAll, Error, Open, Save, Folder, Restore } kind;
  QString text;            // message, or for a file dialog the proposed file name
                           // (the start folder of a folder chooser)
  int filterPosition = 0;  // file dialogs
};

class ScriptedPrompts : public Prompts {
 public:
  std::vector<Shown> shown;
  std::deque<int> confirmAnswers;                  // default: No, or Cancel with All
  std::deque<QStringList> openAnswers;             // default: cancelled
  std::deque<std::optional<QString>> saveAnswers;  // nullopt or none left: cancelled
  std::deque<QString> folderAnswers;               // none left: cancelled
  // The restore question: each answer is {go on, tick "delete"}; none left: declined.
  std::deque<std::pair<bool, bool>> restoreAnswers;
  std::vector<RestoreQuestion> restoreQuestions;  // as asked
  // Called while a box is up, as a person would look at the window then.
  std::function<void()> onBox;

  void Information(QWidget*, const QString& text) override;
  void Warning(QWidget*, const QString& text) override;
  int Confirm(QWidget*, const QString& text, bool withCancelAndAll) override;
  void Error(QWidget*, const QString& text) override;
  QStringList OpenFiles(QWidget*, FileDialogState& state) override;
  bool SaveFile(QWidget*, FileDialogState& state) override;
  QString ChooseFolder(QWidget*, const QString& title, const QString& start) override;
  bool ConfirmRestore(QWidget*, RestoreQuestion& question) override;

  QStringList Texts(Shown::Kind kind) const;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator and writes Q418File.ini: [Ports] COM1=<pty>, then
  // `extraIni` (more [Ports] lines, then further sections).
  void StartSimulator(const sim::SimulatorOptions& options = {}, const std::string& extraIni = {});
  // Creates the window and runs its first initialisation.
  void CreateForm();
  // The simulator holding these files (name, contents), then the window,
  // initialised without a fault.
  void StartWith(const std::vector<std::pair<std::string, std::string>>& files,
                 const sim::SimulatorOptions& options = {});
  // The window's destruction step (link gone, settings file written).
  void DestroyForm();

  std::string Dir() const { return tmp_.path().toStdString() + "/"; }
  QString LocalPath(const QString& name) const { return tmp_.path() + "/" + name; }
  void WriteLocal(const QString& name, const std::string& contents) const;
  std::optional<std::string> ReadLocal(const QString& name) const;
  std::string ReadIni() const;

  QStringList RowNames() const;  // "NAME.EXT" per row
  QStringList SelectedRowNames() const;
  void SelectRows(const QStringList& fileNames);
  void ClickHeader(int column);
  QString StatusText() const;

  QTemporaryDir tmp_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<TFileForm> form_;
  ScriptedPrompts* prompts_ = nullptr;  // owned by the form
  std::unique_ptr<ScriptedPrompts> pendingPrompts_ = std::make_unique<ScriptedPrompts>();
};

}  // namespace q418::window::test
