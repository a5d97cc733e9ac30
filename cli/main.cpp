// q418: the device link from a shell. Exit codes: 0 success, the link's error
// code on a link failure, 64 bad arguments, 70 any other failure, 76 a put
// whose name the device's listing does not confirm (kUsage lists them).
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "archive/MachineList.h"
#include "archive/ProgressTap.h"
#include "cli/AllMachines.h"
#include "cli/ArchiveCommands.h"
#include "cli/JobProgressOutput.h"
#include "cli/Commands.h"
#include "cli/DeviceText.h"
#include "cli/Help.h"
#include "cli/Options.h"
#include "cli/StopSignals.h"
#include "cli/TerminalProgress.h"
#include "platform/version/FileVersion.h"
#include "link/ComQ418.h"
#include "link/ErrorLine.h"
#include "platform/files/UserFolders.h"
#include "platform/serial/PortMap.h"

namespace {

using namespace q418;

// The settings file, the options with its defaults, and the machine --machine
// names; throws cli::UsageError or archive::EMachineList.
cli::Options ReadCommandLine(const std::vector<std::string>& args, std::string& settingsPath,
                             std::vector<archive::Machine>& machines) {
  // A first reading only for --settings; the second takes that file's defaults.
  const cli::Options first = cli::ParseOptions(args, cli::Defaults{});
  if (first.settings) {
    settingsPath = *first.settings;
    if (!std::filesystem::is_regular_file(settingsPath)) {
      throw cli::UsageError("--settings " + settingsPath + ": no such file");
    }
  }
  cli::Options options = cli::ParseOptions(args, cli::ReadDefaults(settingsPath));
  if (!options.machine && !options.all) return options;
  machines = archive::ReadMachineList(settingsPath);
  if (options.all && machines.empty()) {
    throw cli::UsageError("--all: " + settingsPath + " names no machine (no [Machine NAME] section)");
  }
  if (options.machine) {
    const auto machine = archive::FindMachine(machines, *options.machine);
    if (!machine) {
      std::string known;
      for (const auto& m : machines) known += (known.empty() ? "" : ", ") + m.name;
      throw cli::UsageError("no machine " + *options.machine + " in " + settingsPath +
                            (known.empty() ? " (it names none)" : " (it names " + known + ")"));
    }
    cli::UseMachine(options, *machine);
    // One machine of an --all: its own folder below the one named.
    if (options.reportFd >= 0 && !options.folder.empty()) options.folder += "/" + machine->name;
  }
  return options;
}

// The trace log: one per machine under --all (Q418File.<machine>.log), so
// that machines failing at the same moment do not write into one file.
std::string LogPath(const std::string& log, const cli::Options& o) {
  if (o.reportFd < 0 || !o.machine) return log;
  const auto dot = log.rfind('.');
  return log.substr(0, dot) + "." + *o.machine + (dot == std::string::npos ? "" : log.substr(dot));
}

// What an error line says about where it happened.
std::string Where(const cli::Options& o) { return link::LineWhere(o.machine.value_or(""), cli::PortName(o)); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const platform::SettingsFiles files =
      platform::LocateSettingsFiles(QCoreApplication::applicationDirPath().toStdString());

  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << cli::kHelp;
      return 0;
    }
    if (a == "--version") {
      std::cout << "q418 " << version::GetVersionText() << '\n';
      return 0;
    }
  }
  if (files.ini.empty()) std::cerr << "q418: " << platform::kNoSettingsFileNote << '\n';
  cli::Options options;
  std::string settingsPath = files.ini;
  std::vector<archive::Machine> machines;
  try {
    options = ReadCommandLine(args, settingsPath, machines);
  } catch (const cli::UsageError& e) {
    std::cerr << "q418: " << cli::Printable(e.what()) << '\n' << cli::kUsage << '\n';
    return cli::kExitUsage;
  } catch (const archive::EMachineList& e) {
    std::cerr << "q418: " << cli::Printable(e.what()) << '\n';
    return cli::kExitUsage;
  }

  if (options.all) {
    const cli::AllMachinesRun run{QCoreApplication::applicationFilePath().toStdString(), args,
                                  settingsPath, machines, ::isatty(STDERR_FILENO) == 1};
    return cli::RunOnAllMachines(run, options, std::cout, std::cerr);
  }

  std::unique_ptr<link::TComQ418> comLink;
  // Made first, so a signal at any later moment takes the clean way out.
  cli::StopSignals stopSignals;
  stopSignals.onStop = [&](int) {
    if (comLink) comLink->Interrupt();
  };
  // After a stop: the port closed (termios restored, a recording trace
  // written), the reason said, and 128 + the signal's number.
  auto stopped = [&]() -> std::optional<int> {
    const int signal = stopSignals.Caught();
    if (signal == 0) return std::nullopt;
    if (comLink) comLink->ClosePort();
    std::cerr << "q418: stopped by SIG" << ::sigabbrev_np(signal) << '\n';
    return 128 + signal;
  };
  // The link reports a vanished device the way it reports a cancel; the port
  // knows better, and the user should hear about the cable.
  auto failed = [&](int code) {
    if (comLink && comLink->PortLost()) {
      std::cerr << "q418: the serial device was lost (unplugged or switched off; "
                << cli::Printable(Where(options)) << ")\n";
    }
    return code;
  };
  try {
    comLink = std::make_unique<link::TComQ418>(nullptr, &app);
    comLink->Port().SetOpenStop(stopSignals.StopFd());
    // COMn of a --settings file stands for that file's [Ports] map.
    if (options.settings) comLink->SetPortMap(platform::PortMap::FromIniFile(settingsPath));
    // The archive jobs read each transfer's bytes from the tap. On a
    // terminal, put and get show each transfer's line, backup and compare
    // the job's line across all files (a machine of an --all sends the
    // job's figures to its parent instead).
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const bool job = options.command == cli::Command::Backup ||
                     options.command == cli::Command::Compare ||
                     options.command == cli::Command::Restore;
    auto tap = std::make_unique<archive::ProgressTap>(
        terminal && !job ? std::make_unique<cli::TerminalProgress>(stderr) : nullptr);
    archive::ProgressTap* tapOnLink = tap.get();
    comLink->SetStatusDisplay(std::move(tap));
    cli::JobProgressOutput jobProgress(terminal && job ? stderr : nullptr, options.reportFd);
    const int result = cli::RunCommand(*comLink, options, LogPath(files.log, options), std::cout, std::cerr,
                                       tapOnLink, &jobProgress);
    // A command whose every step finished has its result, even when a
    // signal came too late to stop one (during the last received file's
    // install, say); one that a stop cut short ends with 128 + the signal.
    if (result != 0) {
      if (const auto code = stopped()) return *code;
    }
    comLink->ClosePort();
    if (result != 0) return result;
  } catch (const link::EComQ418& e) {
    // A cancelled transfer says what became of it; the rest is the stop's
    // own doing ("Stopped", a wait cut short) and not worth a line.
    const bool byStop = stopSignals.Caught() != 0;
    if (!byStop || e.Code == 3) {
      // Time-outs and port failures name the line they happened on.
      std::cerr << link::ErrorLine(e.Code, e.what(), options.machine.value_or(""), cli::PortName(options))
                << '\n';
    }
    if (const auto code = stopped()) return *code;
    return failed(e.Code);
  } catch (const cli::PutNotConfirmed& e) {
    std::cerr << "q418: " << cli::Printable(e.what()) << '\n';
    if (const auto code = stopped()) return *code;
    return failed(cli::kExitNotConfirmed);
  } catch (const std::exception& e) {
    std::cerr << "q418: " << cli::Printable(e.what()) << '\n';
    if (const auto code = stopped()) return *code;
    return failed(cli::kExitOther);
  }
  return 0;
}
