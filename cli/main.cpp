// q418: the device link from a shell. Exit codes: 0 success, the link's error
// code on a link failure, 64 bad arguments, 70 any other failure, 76 a put
// whose name the device's listing does not confirm (kUsage lists them).
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "archive/ProgressTap.h"
#include "cli/Commands.h"
#include "cli/DeviceText.h"
#include "cli/Help.h"
#include "cli/Options.h"
#include "cli/StopSignals.h"
#include "cli/TerminalProgress.h"
#include "platform/version/FileVersion.h"
#include "link/ComQ418.h"
#include "platform/files/UserFolders.h"

int main(int argc, char** argv) {
  using namespace q418;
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
  cli::Options options;
  try {
    options = cli::ParseOptions(args, cli::ReadDefaults(files.ini));
  } catch (const cli::UsageError& e) {
    std::cerr << "q418: " << e.what() << '\n' << cli::kUsage << '\n';
    return 64;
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
      std::cerr << "q418: the serial device was lost (unplugged or switched off)\n";
    }
    return code;
  };
  try {
    comLink = std::make_unique<link::TComQ418>(nullptr, &app);
    // The archive jobs read each transfer's bytes from the tap; the progress
    // line is drawn only on a terminal.
    auto tap = std::make_unique<archive::ProgressTap>(
        ::isatty(STDERR_FILENO) == 1 ? std::make_unique<cli::TerminalProgress>(stderr) : nullptr);
    archive::ProgressTap* tapOnLink = tap.get();
    comLink->SetStatusDisplay(std::move(tap));
    const int result = cli::RunCommand(*comLink, options, files.log, std::cout, std::cerr, tapOnLink);
    if (const auto code = stopped()) return *code;
    comLink->ClosePort();
    if (result != 0) return result;
  } catch (const link::EComQ418& e) {
    // A cancelled transfer says what became of it; the rest is the stop's
    // own doing ("Stopped", a wait cut short) and not worth a line.
    const bool byStop = stopSignals.Caught() != 0;
    if (!byStop || e.Code == 3) std::cerr << e.Code << " - " << cli::Printable(e.what()) << '\n';
    if (const auto code = stopped()) return *code;
    return failed(e.Code);
  } catch (const cli::PutNotConfirmed& e) {
    std::cerr << "q418: " << cli::Printable(e.what()) << '\n';
    if (const auto code = stopped()) return *code;
    return failed(cli::kExitNotConfirmed);
  } catch (const std::exception& e) {
    std::cerr << "q418: " << cli::Printable(e.what()) << '\n';
    if (const auto code = stopped()) return *code;
    return failed(70);
  }
  if (const auto code = stopped()) return *code;
  return 0;
}
