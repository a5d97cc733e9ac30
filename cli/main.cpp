// q418: the device link from a shell. Exit codes: 0 success, the link's error
// code on a link failure, 64 bad arguments, 70 any other failure.
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <iostream>

#include "cli/Commands.h"
#include "cli/Options.h"
#include "cli/TerminalProgress.h"
#include "link/ComQ418.h"

int main(int argc, char** argv) {
  using namespace q418;
  QCoreApplication app(argc, argv);
  const std::string exeDir = QCoreApplication::applicationDirPath().toStdString() + "/";

  cli::Options options;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    options = cli::ParseOptions(args, cli::ReadDefaults(exeDir + "Q418File.ini"));
  } catch (const cli::UsageError& e) {
    std::cerr << "q418: " << e.what() << '\n' << cli::kUsage << '\n';
    return 64;
  }

  try {
    link::TComQ418 link(nullptr, &app);
    if (::isatty(STDERR_FILENO) == 1) {
      link.SetStatusDisplay(std::make_unique<cli::TerminalProgress>(stderr));
    }
    cli::RunCommand(link, options, exeDir + "Q418File.log", std::cout);
    link.ClosePort();
  } catch (const link::EComQ418& e) {
    std::cerr << e.Code << " - " << e.what() << '\n';
    return e.Code;
  } catch (const std::exception& e) {
    std::cerr << "q418: " << e.what() << '\n';
    return 70;
  }
  return 0;
}
