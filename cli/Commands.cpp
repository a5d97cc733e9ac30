#include "cli/Commands.h"

namespace q418::cli {

namespace {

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
    out << info.Name;
    if (!info.Ext.empty()) out << '.' << info.Ext;
    out << '\t' << info.Content << '\n';
  }
}

void Get(link::TComQ418& link, const Options& o) {
  std::string dir = o.toDir;
  if (dir.back() != '/') dir += '/';
  for (const auto& name : o.operands) {
    // A name that would leave the folder never becomes a path; the link
    // refuses it before anything is written.
    const std::string local =
        link::TComQ418::IsSafeDeviceName(name) ? dir + name : std::string();
    link.GetFile(name, local, o.overwrite);
  }
}

}  // namespace

void RunCommand(link::TComQ418& link, const Options& o, const std::string& logPath,
                std::ostream& out) {
  if (o.devicePath) link.SetDevicePath(*o.devicePath);
  link.OpenPort(o.comNumber, o.baud);
  link.LogErrors = o.logErrors;
  link.EndAnswerTimeoutIsError = o.endTimeoutIsError;
  link.SetLogName(logPath);
  link.CheckFileMode();

  switch (o.command) {
    case Command::Info:
      Info(link, out);
      break;
    case Command::List:
      List(link, o, out);
      break;
    case Command::Put:
      for (const auto& file : o.operands) link.SendFile(file);
      break;
    case Command::Get:
      Get(link, o);
      break;
    case Command::Remove:
      for (const auto& name : o.operands) link.DeleteDeviceFile(name);
      break;
  }
  out.flush();
}

}  // namespace q418::cli
