#include "cli/Options.h"

#include <cstdint>

#include "platform/files/IniFile.h"
#include "platform/network/NetworkPortName.h"

namespace q418::cli {

namespace {

// Plain decimal digits only, within int range.
std::optional<int> Decimal(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "COM7" / "com7" -> 7.
std::optional<int> ComNumberOf(const std::string& s) {
  if (s.size() < 4) return std::nullopt;
  const std::string head = s.substr(0, 3);
  if (head != "COM" && head != "com" && head != "Com") return std::nullopt;
  const auto n = Decimal(s.substr(3));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<Command> CommandOf(const std::string& s) {
  if (s == "info") return Command::Info;
  if (s == "ls") return Command::List;
  if (s == "put") return Command::Put;
  if (s == "get") return Command::Get;
  if (s == "rm") return Command::Remove;
  if (s == "backup") return Command::Backup;
  if (s == "compare") return Command::Compare;
  if (s == "restore") return Command::Restore;
  return std::nullopt;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args, const Defaults& defaults) {
  Options o;
  o.comNumber = defaults.comNumber;
  o.baud = defaults.baud;
  o.filter = defaults.filter;
  o.sortColumn = defaults.sortColumn;
  o.sortDescending = defaults.sortDescending;

  std::optional<Command> command;
  std::vector<std::string> commandOptions;  // checked once the command is known
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--port") {
      const std::string& v = value();
      if (const auto n = ComNumberOf(v)) {
        o.comNumber = *n;
        o.devicePath.reset();
      } else if (platform::LooksLikeUrl(v) ? platform::ParseNetworkPortName(v).has_value()
                                           : v.find('/') != std::string::npos) {
        o.devicePath = v;
      } else {
        throw UsageError(
            "--port takes COMn, a device path or a network port URL "
            "(rfc2217://HOST:PORT, tcp://HOST:PORT): " + v);
      }
    } else if (a == "--baud") {
      const auto n = Decimal(value());
      if (!n || *n == 0) throw UsageError("--baud takes a rate in bits per second");
      o.baud = *n;
    } else if (a == "--log") {
      o.logErrors = true;
    } else if (a == "--no-end-timeout-error") {
      o.endTimeoutIsError = false;
    } else if (a == "--filter") {
      const auto n = Decimal(value());
      if (!n || *n > 5) throw UsageError("--filter takes 0 to 5");
      o.filter = *n;
      commandOptions.push_back(a);
    } else if (a == "--sort") {
      const std::string& v = value();
      if (v == "name") o.sortColumn = 0;
      else if (v == "ext") o.sortColumn = 1;
      else if (v == "content") o.sortColumn = 2;
      else throw UsageError("--sort takes name, ext or content");
      commandOptions.push_back(a);
    } else if (a == "--desc") {
      o.sortDescending = true;
      commandOptions.push_back(a);
    } else if (a == "--to") {
      o.toDir = value();
      if (o.toDir.empty()) throw UsageError("--to needs a folder");
      commandOptions.push_back(a);
    } else if (a == "--no-verify" || a == "--verify") {
      o.verify = a == "--verify" ? VerifyLevel::Contents : VerifyLevel::None;
      commandOptions.push_back(a);
    } else if (a == "--git" || a == "--force" || a == "--diff" || a == "--delete-extra") {
      (a == "--git" ? o.git : a == "--force" ? o.force : a == "--diff" ? o.diff : o.deleteExtra) = true;
      commandOptions.push_back(a);
    } else if (a == "--overwrite") {
      o.overwrite = true;
      commandOptions.push_back(a);
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      throw UsageError("unknown option " + a);
    } else if (!command) {
      command = CommandOf(a);
      if (!command) throw UsageError("unknown command " + a);
    } else {
      o.operands.push_back(a);
    }
  }

  if (!command) throw UsageError("no command");
  o.command = *command;
  for (const auto& opt : commandOptions) {
    const bool forList = opt == "--filter" || opt == "--sort" || opt == "--desc";
    const bool forGet = opt == "--to" || opt == "--overwrite";
    const bool forSend = opt == "--no-verify" || opt == "--verify";
    const bool forBackup = opt == "--git" || opt == "--force";
    const bool fits = (!forList || o.command == Command::List) && (!forGet || o.command == Command::Get) &&
                      (!forSend || o.command == Command::Put || o.command == Command::Restore) &&
                      (!forBackup || o.command == Command::Backup) &&
                      (opt != "--diff" || o.command == Command::Compare) &&
                      (opt != "--delete-extra" || o.command == Command::Restore);
    if (!fits) {
      throw UsageError(opt + " does not go with this command");
    }
  }
  const bool takesFolder = o.command == Command::Backup || o.command == Command::Compare ||
                           o.command == Command::Restore;
  if (takesFolder) {
    if (o.operands.size() != 1) throw UsageError("name one backup folder");
    o.folder = o.operands.front();
    if (o.folder.empty()) throw UsageError("name one backup folder");
    o.operands.clear();
    return o;
  }
  const bool takesOperands =
      o.command == Command::Put || o.command == Command::Get || o.command == Command::Remove;
  if (takesOperands && o.operands.empty()) throw UsageError("nothing to do: no file named");
  if (!takesOperands && !o.operands.empty()) {
    throw UsageError("unexpected argument " + o.operands.front());
  }
  return o;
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
  d.baud = BaudForIndex(ini.ReadInteger("Serial", "speed", 4));
  d.filter = ini.ReadInteger("User", "filter", 5);
  const int sort = ini.ReadInteger("User", "sort", 0);
  d.sortColumn = (sort >= 0 && sort <= 2) ? sort : 0;
  d.sortDescending = ini.ReadInteger("User", "sup", 0) == 1;
  return d;
}

}  // namespace q418::cli
