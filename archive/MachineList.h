// The machines of a workshop, as the settings file names them:
//
//   [Machine mill-1]
//   Port=COM3                      ; a port number of the port map,
//   Port=/dev/ttyUSB0              ; or a device path,
//   Port=rfc2217://10.0.0.7:4001   ; or a network port URL
//   Baud=38400                     ; optional: the line speed
//
// Plain C++ on IniFile (no Qt): the command-line tool and the window's port
// menu both read it.
//
// A machine's name becomes a folder name (a backup of every machine writes
// DIR/<name>/), so names that could not safely be one are REFUSED, never
// escaped: an empty name, "." or ".." or any name starting with ".", a name
// holding "/", "\" or a control byte (0x00-0x1F, 0x7F), and names over 255
// bytes. Two sections whose names differ only in letter case are refused too
// (the settings file does not tell them apart). Every refusal is an
// EMachineList whose text names the file and the section.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace q418::archive {

struct Machine {
  std::string name;         // the text after "Machine " in the section's header
  std::string port;         // "COMn", a device path or a network port URL, as written
  std::optional<int> baud;  // Baud= when given; else the caller's default speed
  // The service's schedules (Backup=, Compare=: "daily 02:00", "every 60 min"),
  // as written; empty when not given. The CLI and the window ignore them.
  std::string backupSchedule{}, compareSchedule{};
  // The service's: the operators allowed to act on this machine (Operators=,
  // a comma-separated list of user names); other operators only see it.
  // Empty when not given: every operator may act.
  std::vector<std::string> operators{};
};

class EMachineList : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every [Machine NAME] section of the file, in file order. A missing file or
// one without such sections gives an empty list. Throws EMachineList for a
// bad section: a name refused above, no Port= or one that is not a port,
// a Baud= that is not a line speed, a key other than Port and Baud.
std::vector<Machine> ReadMachineList(const std::string& iniPath);

// The machine of that name (exact letter case first, else the one that
// differs only in case), or nullopt.
std::optional<Machine> FindMachine(const std::vector<Machine>& machines, std::string_view name);

// Why a name cannot be a machine's name (see above), or nullopt when it can.
std::optional<std::string> MachineNameProblem(std::string_view name);

// True for "COMn" (n >= 1, any letter case of "COM"), a device path (holds
// "/" and is not a URL) or a well-formed network port URL.
bool IsPortText(std::string_view text);
// "COMn" -> n; nullopt for anything else.
std::optional<int> ComNumberOf(std::string_view text);
// The line speeds a serial port can be set to, in bits per second.
bool IsLineSpeed(int baud);

// "a, b ,c" -> {"a", "b", "c"}: a list value of the settings file (empty
// items dropped).
std::vector<std::string> SplitList(std::string_view text);

}  // namespace q418::archive
