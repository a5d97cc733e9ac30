/*
 * Plays the person at the window and prepares the surroundings a test needs. ScriptedPrompts notes
 * boxes and dialogs in shown and answers from the front of the matching queue; an empty queue
 * means declining, such as No or Cancel. WindowTest ties this to a simulator and a form:
 * StartSimulator writes the settings file that maps the port, so it comes before CreateForm, which
 * hands the prompts over to the form. The row helpers then read and select what the list shows.
 */
#include "WindowHarness.h"

#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <fstream>
#include <sstream>

#include "window/Settings.h"

namespace q418::window::test {

void ScriptedPrompts::Information(QWidget*, const QString& text) {
  shown.push_back({Shown::Info, text});
  if (onBox) onBox();
}

void ScriptedPrompts::Warning(QWidget*, const QString& text) {
  shown.push_back({Shown::Warning, text});
  if (onBox) onBox();
}

// The box is noted and onBox runs before the answer is taken, so a callback sees this box as the
// last in shown and can still queue its answer.
int ScriptedPrompts::Confirm(QWidget*, const QString& text, bool withCancelAndAll) {
  shown.push_back({withCancelAndAll ? Shown::ConfirmAll : Shown::Confirm, text});
  if (onBox) onBox();
  if (confirmAnswers.empty()) return withCancelAndAll ? mrCancel : mrNo;
  const int answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

void ScriptedPrompts::Error(QWidget*, const QString& text) {
  shown.push_back({Shown::Error, text});
}

QStringList ScriptedPrompts::OpenFiles(QWidget*, FileDialogState& state) {
  shown.push_back({Shown::Open, state.fileName, state.filterPosition});
  if (openAnswers.empty()) return {};
  QStringList files = openAnswers.front();
  openAnswers.pop_front();
  return files;
}

// The proposed name is noted before the answer replaces it. An empty queue and a queued nullopt
// both cancel and leave state untouched.
bool ScriptedPrompts::SaveFile(QWidget*, FileDialogState& state) {
  shown.push_back({Shown::Save, state.fileName, state.filterPosition});
  std::optional<QString> answer;
  if (!saveAnswers.empty()) {
    answer = saveAnswers.front();
    saveAnswers.pop_front();
  }
  if (!answer) return false;
  state.fileName = *answer;
  return true;
}

QString ScriptedPrompts::ChooseFolder(QWidget*, const QString&, const QString& start) {
  shown.push_back({Shown::Folder, start});
  if (onBox) onBox();
  if (folderAnswers.empty()) return {};
  const QString folder = folderAnswers.front();
  folderAnswers.pop_front();
  return folder;
}

// restoreQuestions keeps the question as it came, before deleteChosen is set, while the text in
// shown is made after the choice.
bool ScriptedPrompts::ConfirmRestore(QWidget*, RestoreQuestion& question) {
  restoreQuestions.push_back(question);
  if (restoreAnswers.empty()) return false;
  const auto [go, deleteExtra] = restoreAnswers.front();
  restoreAnswers.pop_front();
  question.deleteChosen = deleteExtra;
  shown.push_back({Shown::Restore, RestoreQuestionText(question)});
  if (onBox) onBox();
  return go;
}

QStringList ScriptedPrompts::Texts(Shown::Kind kind) const {
  QStringList texts;
  for (const Shown& s : shown)
    if (s.kind == kind) texts << s.text;
  return texts;
}

void WindowTest::SetUp() {
  ASSERT_TRUE(tmp_.isValid());
}

// The form goes first, while the simulator still runs at the other end of its link.
void WindowTest::TearDown() {
  DestroyForm();
  form_.reset();
  if (sim_) sim_->Stop();
}

// Start comes first because it yields the device name for COM1. extraIni follows directly, so its
// opening lines still belong to [Ports].
void WindowTest::StartSimulator(const sim::SimulatorOptions& options, const std::string& extraIni) {
  sim_ = std::make_unique<sim::Simulator>(options);
  const std::string device = sim_->Start();
  std::ofstream(Dir() + "Q418File.ini") << "[Ports]\nCOM1=" << device << "\n" << extraIni;
}

void WindowTest::StartWith(const std::vector<std::pair<std::string, std::string>>& files,
                           const sim::SimulatorOptions& options) {
  StartSimulator(options);
  for (const auto& [name, contents] : files) sim_->PutFile(name, contents);
  CreateForm();
  ASSERT_EQ(ComState, 0);
}

// The raw pointer is taken before the move, which leaves pendingPrompts_ null; a second window in
// one test needs new prompts put there first.
void WindowTest::CreateForm() {
  prompts_ = pendingPrompts_.get();
  form_ = std::make_unique<TFileForm>(std::move(pendingPrompts_), Dir());
  form_->FormCreate();
}

void WindowTest::DestroyForm() {
  if (form_) form_->FormDestroy();
}

void WindowTest::WriteLocal(const QString& name, const std::string& contents) const {
  std::ofstream(LocalPath(name).toStdString(), std::ios::binary) << contents;
}

// A missing file gives nullopt, an empty one an empty string.
std::optional<std::string> WindowTest::ReadLocal(const QString& name) const {
  std::ifstream in(LocalPath(name).toStdString(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string WindowTest::ReadIni() const {
  std::ifstream in(Dir() + "Q418File.ini", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

QStringList WindowTest::RowNames() const {
  QStringList names;
  for (int i = 0; i < form_->DirList->topLevelItemCount(); ++i) names << form_->RowFileName(i);
  return names;
}

QStringList WindowTest::SelectedRowNames() const {
  QStringList names;
  for (int i = 0; i < form_->DirList->topLevelItemCount(); ++i)
    if (form_->DirList->topLevelItem(i)->isSelected()) names << form_->RowFileName(i);
  return names;
}

// The closing check catches a name without a row: three names with two matches fail as 2 against
// 3.
void WindowTest::SelectRows(const QStringList& fileNames) {
  form_->DirList->clearSelection();
  for (int i = 0; i < form_->DirList->topLevelItemCount(); ++i)
    if (fileNames.contains(form_->RowFileName(i)))
      form_->DirList->topLevelItem(i)->setSelected(true);
  ASSERT_EQ(SelectedRowNames().size(), fileNames.size());
}

void WindowTest::ClickHeader(int column) {
  QHeaderView* header = form_->DirList->header();
  const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                  header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

QString WindowTest::StatusText() const {
  return form_->StatusText->text();
}

}  // namespace q418::window::test
