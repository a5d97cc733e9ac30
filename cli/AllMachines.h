// `--all`: one command on every machine of the settings file at the same
// time. The link waits in its owner thread's event loop, so two links cannot
// share a thread; each machine therefore runs in a process of its own: this
// program again, with `--machine NAME --settings FILE --report-fd 3`. A
// machine that fails (unplugged, refused, silent) fails alone.
//
// What the machines say is printed with their names:
//   stdout  "NAME: <line>" for each line, a machine's lines together once it
//           ends; info prints one tab-separated line per machine instead,
//           in the settings file's order: NAME, port, version, "N files",
//           "F kb free" -- or NAME, port, "error: <its error>";
//   stderr  "q418: NAME: <message>" as each message comes, then one line
//           naming the machines that failed.
// On a terminal, stderr also shows one progress line per machine.
//
// SIGINT, SIGTERM and SIGHUP are passed on to every machine's process; the
// program waits for all of them (each stops cleanly) and ends with
// 128 + the signal.
//
// Exit status: 0 when every machine succeeded; else the status of the first
// machine, in the settings file's order, that failed -- where a compare that
// only found differences (1) counts only when no machine failed otherwise.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "archive/MachineList.h"
#include "cli/Options.h"

namespace q418::cli {

struct AllMachinesRun {
  std::string program;             // this program's executable
  std::vector<std::string> args;   // the command line, --all in it
  std::string settingsPath;        // the settings file the machines come from
  std::vector<archive::Machine> machines;
  bool terminal = false;  // stderr is a terminal: draw the progress lines
};

int RunOnAllMachines(const AllMachinesRun& run, const Options& options, std::ostream& out,
                     std::ostream& err);

// Chooses the exit status of an --all run from the machines' statuses in
// the settings file's order (the rule above).
int AllMachinesExitCode(const std::vector<int>& codes, Command command);

}  // namespace q418::cli
