// The command-line grammar, on CLI11. CLI11 is header-only and slow to
// compile: this is the one file that includes it.
#include "cli/Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <map>

#include "archive/MachineList.h"
#include "platform/files/IniFile.h"

namespace q418::cli {

namespace {

// Plain decimal digits only, within int range.
std::optional<int> Decimal(const std::string& s) {
  // Nine digits at most keep v at or below 999999999, which fits a 32-bit int, so the loop cannot
  // overflow. A sign is not a digit, so a result is never negative and callers need no check for
  // that.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The COM form clears an earlier device path, but a path leaves comNumber as it was, so it is
// devicePath being set that tells the two forms apart. A refused text throws before o is changed.
void SetPort(Options& o, const std::string& text) {
  if (const auto n = archive::ComNumberOf(text)) {
    o.comNumber = *n;
    o.devicePath.reset();
  } else if (archive::IsPortText(text)) {
    o.devicePath = text;
  } else {
    throw UsageError(
        "--port takes COMn, a device path or a network port URL "
        "(rfc2217://HOST:PORT, tcp://HOST:PORT): " + text);
  }
}

// What CLI11 fills; checked and turned into Options afterwards, so that every
// message is ours.
struct Raw {
  // Unset means the option was not given, which differs from given but empty. Numbers stay text
  // here so that ParseOptions can check them and quote them in its messages.
  std::optional<std::string> port, baud, filter, sort, to, settings, machine, reportFd;
  bool log = false, noEndTimeoutError = false, all = false;
  bool desc = false, overwrite = false, verify = false, noVerify = false;
  bool git = false, force = false, diff = false, deleteExtra = false;
  std::vector<std::string> operands;
};

// The constructor registers every command and option and binds them to the fields of a Raw;
// Chosen, IsCommandOption and ChosenHas answer questions about the result and make sense after
// app.parse.
struct Grammar {
  CLI::App app{"", "q418"};
  std::array<std::pair<const char*, Command>, 8> commands{{{"info", Command::Info},
                                                           {"ls", Command::List},
                                                           {"put", Command::Put},
                                                           {"get", Command::Get},
                                                           {"rm", Command::Remove},
                                                           {"backup", Command::Backup},
                                                           {"compare", Command::Compare},
                                                           {"restore", Command::Restore}}};

  explicit Grammar(Raw& r) {
    app.set_help_flag();  // --help is answered before parsing, with our own text
    app.allow_extras();   // left-overs are reported below, in our words
    // Zero commands are let through so that ParseOptions can report the missing one itself.
    app.require_subcommand(0, 1);
    // A repeated option takes its last value: --baud 9600 --baud 19200 gives 19200. Options copy
    // these defaults when they are added, so this has to come before the add_option calls.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--port", r.port);
    app.add_option("--machine", r.machine);
    app.add_flag("--all", r.all);
    app.add_option("--settings", r.settings);
    app.add_option("--baud", r.baud);
    app.add_flag("--log", r.log);
    app.add_flag("--no-end-timeout-error", r.noEndTimeoutError);
    app.add_option("--report-fd", r.reportFd)->group("");
    // Each command passes the options it does not know to the program's.
    app.fallthrough();
    // Subcommands inherit the app's settings when they are created, so they are made after
    // fallthrough is set. The Sub calls below then find these same objects.
    for (const auto& entry : commands) Sub(entry.first);

    auto* ls = Sub("ls");
    ls->add_option("--filter", r.filter);
    ls->add_option("--sort", r.sort);
    ls->add_flag("--desc", r.desc);
    for (const char* name : {"put", "restore"}) {
      auto* sub = Sub(name);
      auto* verify = sub->add_flag("--verify", r.verify);
      // This is the one exclusion left to CLI11, which is why the ExcludesError handler in
      // ParseOptions can name both flags outright.
      sub->add_flag("--no-verify", r.noVerify)->excludes(verify);
    }
    auto* get = Sub("get");
    get->add_option("--to", r.to);
    get->add_flag("--overwrite", r.overwrite);
    Sub("backup")->add_flag("--git", r.git);
    for (const char* name : {"backup", "restore"}) Sub(name)->add_flag("--force", r.force);
    Sub("compare")->add_flag("--diff", r.diff);
    Sub("restore")->add_flag("--delete-extra", r.deleteExtra);
    for (const char* name : {"put", "get", "rm"}) Sub(name)->add_option("names", r.operands);
    for (const char* name : {"backup", "compare", "restore"})
      Sub(name)->add_option("folder", r.operands);
  }

  CLI::App* Sub(const std::string& name) {
    // A new name gets a null entry, which the next line fills; later calls return the same
    // pointer. The app owns the subcommands.
    auto& sub = subs[name];
    if (sub == nullptr) sub = app.add_subcommand(name);
    return sub;
  }
  std::map<std::string, CLI::App*> subs;

  std::optional<Command> Chosen() const {
    // at() throws for a name without a subcommand, so every entry of commands must have been
    // registered by the constructor.
    for (const auto& [name, command] : commands)
      if (subs.at(name)->parsed()) return command;
    return std::nullopt;
  }

  // A command's own option found where it does not belong.
  bool IsCommandOption(const std::string& name) const {
    // Searches all subcommands, parsed or not: with ls --force the option is found under backup,
    // and the message can say that it does not go with this command.
    for (const auto& entry : subs)
      if (entry.second->get_option_no_throw(name) != nullptr) return true;
    return false;
  }
  // The chosen command's name when it has this option (given before it).
  std::optional<std::string> ChosenHas(const std::string& option) const {
    // Only the parsed command counts: for --desc ls this returns "ls", and the message becomes
    // "--desc goes after the command: ls --desc".
    for (const auto& [name, sub] : subs)
      if (sub->parsed() && sub->get_option_no_throw(option) != nullptr) return name;
    return std::nullopt;
  }
};

// An option that takes a value given as the last argument: CLI11's wording
// for it names the type; ours says what is missing.
void RefuseMissingValues(const std::vector<std::string>& args) {
  // Must list every option of Grammar that takes a value; one left out would get CLI11's wording.
  static constexpr std::array<const char*, 8> kTakeValues = {
      "--port", "--machine", "--settings", "--baud", "--filter", "--sort", "--to", "--report-fd"};
  for (const char* name : kTakeValues) {
    const std::string option = name;
    const bool last = !args.empty() && args.back() == option;
    // The form "--port=" with nothing behind it is caught at any position, the bare name only at
    // the end.
    const bool empty = std::find(args.begin(), args.end(), option + "=") != args.end();
    if (last || empty) throw UsageError(option + " needs a value");
  }
}

}  // namespace

// Defaults go in first and options that were given overwrite them. Leftover arguments are judged
// before any value, so an unknown option is reported ahead of a bad --baud.
Options ParseOptions(const std::vector<std::string>& args, const Defaults& defaults) {
  Options o;
  o.comNumber = defaults.comNumber;
  o.baud = defaults.baud;
  o.filter = defaults.filter;
  o.sortColumn = defaults.sortColumn;
  o.sortDescending = defaults.sortDescending;

  RefuseMissingValues(args);
  Raw r;
  // The grammar writes through references into r, so r has to outlive the parse.
  Grammar g(r);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
  try {
    g.app.parse(reversed);
  } catch (const CLI::ExcludesError& e) {
    // ExcludesError derives from ParseError, so this handler must stay ahead of the general one.
    throw UsageError("--verify and --no-verify exclude each other");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }

  const std::optional<Command> command = g.Chosen();
  // Passing true also collects what the subcommands could not place.
  const auto left = g.app.remaining(true);
  if (!left.empty()) {
    const std::string& a = left.front();
    // A lone "-" counts as an argument, not as an option.
    if (a.size() > 1 && a[0] == '-') {
      // Asked before IsCommandOption, which is true for these options too and would give the less
      // helpful message.
      if (const auto name = g.ChosenHas(a)) throw UsageError(a + " goes after the command: " + *name + " " + a);
      if (command && g.IsCommandOption(a)) throw UsageError(a + " does not go with this command");
      throw UsageError("unknown option " + a);
    }
    if (!command) throw UsageError("unknown command " + a);
    throw UsageError("unexpected argument " + a);
  }
  if (!command) throw UsageError("no command");
  o.command = *command;
  o.operands = r.operands;

  if (r.port) SetPort(o, *r.port);
  if (r.baud) {
    const auto n = Decimal(*r.baud);
    if (!n || !archive::IsLineSpeed(*n)) {
      throw UsageError("--baud takes a line speed in bits per second (300, 600, 1200, 2400, 4800, "
                       "9600, 19200, 38400, 57600, 115200, 230400): " + *r.baud);
    }
    o.baud = *n;
    // Remembered so that UseMachine, which runs on finished options, does not replace the typed
    // speed.
    o.baudGiven = true;
  }
  o.logErrors = r.log;
  o.endTimeoutIsError = !r.noEndTimeoutError;
  if (r.settings) {
    // RefuseMissingValues catches "--settings="; an empty string as a separate argument gets as
    // far as this check.
    if (r.settings->empty()) throw UsageError("--settings needs a file");
    o.settings = r.settings;
  }
  if (r.machine) {
    if (r.port) throw UsageError("--port and --machine exclude each other");
    if (r.machine->empty()) throw UsageError("--machine needs a name");
    o.machine = r.machine;
  }
  if (r.all) {
    if (r.port || r.machine) throw UsageError("--all excludes --port and --machine");
    const bool fits = o.command == Command::Info || o.command == Command::List ||
                      o.command == Command::Backup || o.command == Command::Compare;
    if (!fits) throw UsageError("--all goes with info, ls, backup and compare");
    o.all = true;
  }
  if (r.reportFd) {
    const auto fd = Decimal(*r.reportFd);
    // Descriptors 0 to 2 are the standard streams. The test reads o.machine, so it has to follow
    // the --machine block; since --all excludes --machine, it refuses --all as well.
    if (!fd || *fd < 3 || !o.machine) throw UsageError("--report-fd is for q418's own use");
    o.reportFd = *fd;
  }

  if (r.filter) {
    const auto n = Decimal(*r.filter);
    if (!n || *n > 5) throw UsageError("--filter takes 0 to 5");
    o.filter = *n;
  }
  if (r.sort) {
    if (*r.sort == "name") o.sortColumn = 0;
    else if (*r.sort == "ext") o.sortColumn = 1;
    else if (*r.sort == "content") o.sortColumn = 2;
    else throw UsageError("--sort takes name, ext or content");
  }
  // Without the flag the order from the settings file stays, descending included.
  if (r.desc) o.sortDescending = true;
  if (r.to) {
    if (r.to->empty()) throw UsageError("--to needs a folder");
    o.toDir = *r.to;
  }
  o.overwrite = r.overwrite;
  // With neither flag, verify keeps the Name level that Options starts with.
  if (r.verify) o.verify = VerifyLevel::Contents;
  if (r.noVerify) o.verify = VerifyLevel::None;
  o.git = r.git;
  o.force = r.force;
  o.diff = r.diff;
  o.deleteExtra = r.deleteExtra;

  const bool takesFolder = o.command == Command::Backup || o.command == Command::Compare ||
                           o.command == Command::Restore;
  if (takesFolder) {
    if (o.operands.size() != 1 || o.operands.front().empty()) {
      throw UsageError("name one backup folder");
    }
    o.folder = o.operands.front();
    // The folder moves out of operands, which then hold only file or device names.
    o.operands.clear();
    return o;
  }
  const bool takesOperands =
      o.command == Command::Put || o.command == Command::Get || o.command == Command::Remove;
  // info and ls register no operands, so an argument given to them was already refused as a
  // leftover.
  if (takesOperands && o.operands.empty()) throw UsageError("nothing to do: no file named");
  return o;
}

void UseMachine(Options& o, const archive::Machine& machine) {
  SetPort(o, machine.port);
  // The typed speed wins, then the machine's, then the one already in o from the defaults.
  if (machine.baud && !o.baudGiven) o.baud = *machine.baud;
  o.machine = machine.name;
}

int BaudForIndex(int index) {
  switch (index) {
    case 0: return 9600;
    case 1: return 19200;
    case 2: return 38400;
    case 3: return 57600;
    default: return 115200;
  }
}

Defaults ReadDefaults(const std::string& iniPath) {
  const platform::IniFile ini(iniPath);
  Defaults d;
  d.comNumber = ini.ReadInteger("Serial", "com", 1);
  // Index 4 is the fallback and maps to 115200, the same speed as in Defaults.
  d.baud = BaudForIndex(ini.ReadInteger("Serial", "speed", 4));
  d.filter = ini.ReadInteger("User", "filter", 5);
  const int sort = ini.ReadInteger("User", "sort", 0);
  // A column outside 0 to 2 falls back to the name column: 7 gives 0.
  d.sortColumn = (sort >= 0 && sort <= 2) ? sort : 0;
  d.sortDescending = ini.ReadInteger("User", "sup", 0) == 1;
  return d;
}

}  // namespace q418::cli
