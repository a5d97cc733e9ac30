#include "cli/Commands.h"

#include <stdexcept>
#include <vector>

#include "archive/MachinePort.h"
#include "cli/ArchiveCommands.h"
#include "cli/DeviceText.h"
#include "link/ReceivedFile.h"
#include "platform/serial/PortError.h"

namespace q418::cli {

std::optional<link::DirEntry> ListedFormOf(const std::string& deviceName) {
  constexpr std::size_t kNameField = 20;
  constexpr std::size_t kExtField = 3;
  for (const char c : deviceName) {
    // A line break or Ctrl-Z would end the listing's line or the listing.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  const auto dot = deviceName.find('.');
  if (dot == std::string::npos || dot > kNameField) return std::nullopt;
  if (deviceName.size() - dot - 1 > kExtField) return std::nullopt;
  return link::TComQ418::CutListingLine(deviceName);
}

namespace {

// Runs one named file's step. A link error whose text does not name the file
// gets its name: "11 - Non-existent file selected: /x/a.q4i".
template <class Step>
void NamingFile(const std::string& shownName, Step&& step) {
  try {
    step();
  } catch (const link::EComQ418& e) {
    const std::string what = e.what();
    if (what.find(shownName) != std::string::npos) throw;
    throw link::EComQ418(e.Code, what + ": " + shownName);
  }
}

void Info(link::TComQ418& link, std::ostream& out) {
  std::string version;
  link.GetVersion(version);
  const auto size = link.GetMemorySize();
  const auto free = link.GetMemoryFree();
  const auto files = link.GetFileCount();
  out << "Version: " << version << '\n'
      << "Memory size: " << size << " kb\n"
      << "Memory free: " << free << " kb\n"
      << "Files: " << files << '\n';
}

void List(link::TComQ418& link, const Options& o, std::ostream& out) {
  link.ReadListing(o.filter);
  link.SortListing(o.sortColumn, o.sortDescending ? 1 : 0);
  link::TQ418FileInfo info;
  for (std::int32_t i = 0; i < link.ListingCount(); ++i) {
    link.GetListingItem(i, info);
    out << ShownDeviceText(info.Name);
    if (!info.Ext.empty()) out << '.' << ShownDeviceText(info.Ext);
    out << '\t' << ShownDeviceText(info.Content) << '\n';
  }
}

// The device's bytes for a name typed on the command line.
std::string DeviceName(const std::string& argument) {
  auto name = DeviceNameFromArgument(argument);
  if (!name) throw std::invalid_argument(argument + ": a character the Q418 cannot hold");
  return *name;
}

// A stop (a signal) lets a file whose data is complete be installed; the
// command then ends before its next file and names the files that are
// complete. A stop after the last file changes nothing.
void Get(link::TComQ418& link, const Options& o, std::ostream& err) {
  std::string dir = o.toDir;
  if (dir.back() != '/') dir += '/';
  std::vector<std::string> complete;
  auto sayComplete = [&] {
    err << "q418: stopped; complete:";
    for (const auto& path : complete) err << ' ' << Printable(path);
    err << (complete.empty() ? " none\n" : "\n");
  };
  for (const auto& argument : o.operands) {
    if (link.StopRequested()) {
      sayComplete();
      throw link::EComQ418(50, "Stopped");
    }
    const std::string name = DeviceName(argument);
    // A name that would leave the folder never becomes a path; the link
    // refuses it before anything is written.
    const std::string local =
        link::TComQ418::IsSafeDeviceName(name) ? dir + LocalNameFor(name) : std::string();
    try {
      NamingFile(local.empty() ? argument : local, [&] { link.GetFile(name, local, o.overwrite); });
    } catch (const link::EComQ418&) {
      if (link.StopRequested()) sayComplete();
      throw;
    }
    complete.push_back(local);
  }
}

// Looks for the name a put has just sent in the listing of all files. A file
// of that name that was on the device before the put passes as well: for a
// put over an existing file this confirms less than for a new one.
void ConfirmStored(link::TComQ418& link, const std::string& localPath, std::ostream& err) {
  const std::string name = link::TComQ418::DeviceNameFor(localPath);
  const auto listed = ListedFormOf(name);
  if (!listed) {
    err << "q418: " << ShownDeviceText(name) << ": stored name not checked: the device's listing cannot show "
        << "all of it\n";
    return;
  }
  try {
    link.ReadListing(5);
  } catch (const link::EComQ418& e) {
    throw PutNotConfirmed(ShownDeviceText(name) + ": sent, but the listing that should confirm its name failed: " +
                          std::to_string(e.Code) + " - " + e.what());
  }
  link::TQ418FileInfo info;
  for (std::int32_t i = 0; i < link.ListingCount(); ++i) {
    link.GetListingItem(i, info);
    if (info.Name == listed->Name && info.Ext == listed->Ext) return;
  }
  throw PutNotConfirmed(ShownDeviceText(name) +
                        ": sent, but the device does not list a file of this name; the name may "
                        "have been damaged on the line and the file stored under another name "
                        "(see \"q418 ls\")");
}

// A name that cannot stand in a command line is refused before the port is
// even opened, so that the device receives nothing at all; the link would
// refuse it too, but only after the session's opening query.
void RefuseUnsafeNames(const Options& o) {
  using link::TComQ418;
  for (const auto& operand : o.operands) {
    bool safe = true;
    std::string name = operand;
    if (o.command == Command::Put) {
      name = link::FileNamePart(operand);
      safe = TComQ418::IsCommandSafeName(name);
    } else if (o.command == Command::Get) {
      safe = TComQ418::IsSafeDeviceName(name);
    } else if (o.command == Command::Remove) {
      safe = TComQ418::IsCommandSafeName(name);
    }
    if (!safe) throw link::EComQ418(2, "Invalid file name : " + name);
  }
}

// A port that does not open is the port error (4), whatever kind of device
// it is and whatever kept it from opening.
void OpenPort(link::TComQ418& link, const Options& o) {
  try {
    archive::OpenPortText(link, PortName(o), o.baud);
  } catch (const platform::EComPort& e) {
    throw link::EComQ418(4, e.what());
  }
}

void Put(link::TComQ418& link, const Options& o, std::ostream& err) {
  for (const auto& file : o.operands) {
    if (o.verify == VerifyLevel::Contents) {
      NamingFile(file, [&] { PutWithReadBack(link, file, err); });
    } else {
      NamingFile(file, [&] { link.SendFile(file); });
      if (o.verify == VerifyLevel::Name) ConfirmStored(link, file, err);
    }
  }
}

}  // namespace

int RunCommand(link::TComQ418& link, const Options& o, const std::string& logPath,
               std::ostream& out, std::ostream& err, archive::ProgressTap* tap,
               JobProgressOutput* progress) {
  RefuseUnsafeNames(o);
  OpenPort(link, o);
  link.LogErrors = o.logErrors;
  link.EndAnswerTimeoutIsError = o.endTimeoutIsError;
  link.SetLogName(logPath);
  link.CheckFileMode();

  int code = 0;
  switch (o.command) {
    case Command::Backup:
    case Command::Compare:
    case Command::Restore:
      code = RunArchiveCommand(link, o, tap, out, err, progress);
      break;
    case Command::Info:
      Info(link, out);
      break;
    case Command::List:
      List(link, o, out);
      break;
    case Command::Put:
      Put(link, o, err);
      break;
    case Command::Get:
      Get(link, o, err);
      break;
    case Command::Remove:
      for (const auto& argument : o.operands) {
        NamingFile(argument, [&] { link.DeleteDeviceFile(DeviceName(argument)); });
      }
      break;
  }
  out.flush();
  err.flush();
  return code;
}

}  // namespace q418::cli
