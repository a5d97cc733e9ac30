// Command line of the q418 tool, parsed without touching the port:
//   q418 [--port COMn|DEVICE|URL | --machine NAME | --all] [--settings FILE] [--baud RATE]
//        [--log] [--no-end-timeout-error] COMMAND ...
//   info | ls [--filter 0-5] [--sort name|ext|content] [--desc]
//   put [--verify|--no-verify] FILE... | get NAME... [--to DIR] [--overwrite] | rm NAME...
//   backup DIR [--git] [--force] | compare DIR [--diff]
//   restore DIR [--delete-extra] [--force] [--verify|--no-verify]
// Global options may stand before or after the command, a command's own
// options after it. Values not given on the command line come from the
// settings file (Defaults); --machine and --all take the port and speed of
// its [Machine NAME] sections (archive/MachineList.h).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/VerifyLevel.h"

namespace q418::archive {
struct Machine;
}

namespace q418::cli {

using archive::VerifyLevel;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command { Info, List, Put, Get, Remove, Backup, Compare, Restore };

// What the settings file gives (beside the executable, else the user's).
struct Defaults {
  int comNumber = 1;
  int baud = 115200;
  int filter = 5;
  int sortColumn = 0;  // 0 name, 1 ext, 2 content
  bool sortDescending = false;
};

struct Options {
  Command command = Command::Info;
  std::vector<std::string> operands;  // files or device names

  int comNumber = 1;
  std::optional<std::string> devicePath;  // --port given as a device path or network port URL
  int baud = 115200;
  bool baudGiven = false;  // --baud on the command line: it beats a machine's Baud=
  bool logErrors = false;
  bool endTimeoutIsError = true;

  std::optional<std::string> machine;  // --machine NAME
  bool all = false;                    // --all: every machine of the settings file
  std::optional<std::string> settings;  // --settings FILE
  // Hidden (--report-fd N): this process is one machine of a parent's
  // --all. Its backup folder is DIR/<machine>, and the job's progress goes
  // as text records to this descriptor (cli/ProgressRecord.h).
  int reportFd = -1;

  int filter = 5;
  int sortColumn = 0;
  bool sortDescending = false;

  // put, restore: --no-verify None, default Name (the listing shows the
  // stored name), --verify Contents (each file read back and compared).
  VerifyLevel verify = VerifyLevel::Name;

  std::string folder;        // backup, compare, restore: the backup folder
  bool git = false;          // backup: make the folder a git repository
  bool force = false;        // backup, restore: see --force in the help text
  bool diff = false;         // compare: unified diffs of changed text programs
  bool deleteExtra = false;  // restore: delete device files the folder does not hold

  std::string toDir = ".";
  bool overwrite = false;
};

// Throws UsageError with a one-line reason.
Options ParseOptions(const std::vector<std::string>& args, const Defaults& defaults);

// Takes a machine's port and speed (its Baud= unless --baud was given).
// Throws UsageError for a port text the machine list would have refused.
void UseMachine(Options& options, const archive::Machine& machine);

// Speed index of the settings file -> bits per second (4 and any other value: 115200).
int BaudForIndex(int index);
// Reads [Serial] com, speed and [User] filter, sort, sup; a missing or
// garbage file gives the defaults.
Defaults ReadDefaults(const std::string& iniPath);

inline constexpr const char* kUsage =
    "usage: q418 [--port COMn|DEVICE|URL | --machine NAME | --all] [--settings FILE] "
    "[--baud RATE] [--log] [--no-end-timeout-error] "
    "info | ls [--filter 0-5] [--sort name|ext|content] [--desc] | put [--verify|--no-verify] FILE... | "
    "get NAME... [--to DIR] [--overwrite] | rm NAME... | backup DIR [--git] [--force] | "
    "compare DIR [--diff] | restore DIR [--delete-extra] [--force] [--verify|--no-verify]\n"
    "exit: 0 done; the link's error code (1 time-out, 2 device answer, 3 transfer, 4 port, "
    "10 target exists, 11 no such file, 50 port failure); compare: 1 the folder differs; "
    "64 bad arguments; 70 other failure; 75 some files failed (named), the others done; "
    "76 put sent but not confirmed (name not listed, or read back different); "
    "--all: the first failing machine's code (settings file order)";

// A put that ended well but whose name the device's listing does not show.
inline constexpr int kExitNotConfirmed = 76;
// A backup or restore that did the other files but not every one.
inline constexpr int kExitSomeFilesFailed = 75;
// compare: the folder and the device differ.
inline constexpr int kExitDiffers = 1;
// Bad arguments, an unknown machine, a settings file that cannot be used.
inline constexpr int kExitUsage = 64;
// Any failure that is not the link's.
inline constexpr int kExitOther = 70;

}  // namespace q418::cli
