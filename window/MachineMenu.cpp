// The machines of the settings file in the "&Com" menu. Each [Machine NAME]
// section names a port (COMn, a device path or a network port URL) and maybe a
// speed; choosing one re-initialises against it, puts its name in the title
// and keeps the choice as [User] machine= for the next start. A file without
// such sections leaves the menu, the title and the port as they always were.
#include <QAction>
#include <QMenu>

#include "archive/MachinePort.h"
#include "platform/files/IniFile.h"
#include "window/DeviceText.h"
#include "window/FileFormState.h"
#include "window/Settings.h"

namespace q418::window {
namespace {

constexpr const char* kMachineSection = "User";
constexpr const char* kMachineKey = "machine";

void KeepMachineChoice(const std::string& name) {
  if (!HasSettingsFile()) return;
  platform::IniFile ini(SettingsPath());
  ini.WriteString(kMachineSection, kMachineKey, name);
}

}  // namespace

void TFileForm::BuildMachineMenu() {
  try {
    s_->machines = archive::ReadMachineList(SettingsPath());
  } catch (const archive::EMachineList& e) {
    s_->machines.clear();
    ShowWarning(MessageText(e.what()));
  }
  if (s_->machines.empty()) return;
  const platform::IniFile ini(SettingsPath());
  s_->machine =
      archive::FindMachine(s_->machines, ini.ReadString(kMachineSection, kMachineKey, {}));
  ComMenu->addSeparator();
  for (const archive::Machine& m : s_->machines) {
    const QString name = QString::fromStdString(m.name);
    QString caption = name;
    caption.replace('&', "&&");  // a name is not a mnemonic
    QAction* action = ComMenu->addAction(caption);
    action->setCheckable(true);
    action->setData(name);
    connect(action, &QAction::triggered, this, [this, name] {
      if (ComMenu->isEnabled()) Guarded([&] { MachineClick(name); });
    });
    MachineItems << action;
  }
  ShowTitle();
}

void TFileForm::ShowTitle() {
  const QString machine = CurrentMachine();
  setWindowTitle(machine.isEmpty() ? "Q418 File Manager" : "Q418 File Manager - " + machine);
  for (QAction* item : MachineItems) item->setChecked(item->data().toString() == machine);
}

QString TFileForm::CurrentMachine() const {
  return s_->machine ? QString::fromStdString(s_->machine->name) : QString();
}

QString TFileForm::PortText() const {
  return s_->machine ? QString::fromStdString(s_->machine->port)
                     : "COM" + QString::number(ComNumber);
}

void TFileForm::MachineClick(const QString& name) {
  if (!ComMenu->isEnabled()) return;
  DisableCommands();
  UseMachine(name);
  EnableCommands();
}

void TFileForm::UseMachine(const QString& name) {
  if (name.isEmpty()) {
    ForgetMachine();
  } else {
    const auto machine = archive::FindMachine(s_->machines, name.toStdString());
    if (!machine) {
      ShowTitle();  // the menu's checks back as they were
      ShowWarning("No machine named " + name + " in " + QString::fromStdString(SettingsPath()));
      return;
    }
    s_->machine = machine;
    ShowTitle();
    KeepMachineChoice(machine->name);
  }
  InitCommunication();
}

void TFileForm::ForgetMachine() {
  s_->machine.reset();
  ShowTitle();
  KeepMachineChoice({});
}

void TFileForm::OpenConfiguredPort() {
  link::TComQ418& link = Link();
  if (!s_->machine) {
    link.SetDevicePath({});
    link.OpenPort(ComNumber, Baud);
    return;
  }
  const archive::Machine& m = *s_->machine;
  const int baud = m.baud.value_or(Baud);
  archive::OpenPortText(link, m.port, baud);
}

}  // namespace q418::window
