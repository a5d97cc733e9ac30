// The [Service] section of the settings file, beside the [Machine NAME]
// sections that the CLI and the window read too:
//   [Service]
//   Listen=127.0.0.1:8418, [::1]:8418   ; addresses to listen on (default 127.0.0.1:8418)
//   HostNames=q418.hall-2.example       ; other names the shop reaches this box by
//   Archive=/var/lib/q418/archive       ; each machine's archive: <Archive>/<machine>/
//   Backup=daily 02:00                  ; every machine's schedules, unless its
//   Compare=every 60 min                ; own section sets Backup= or Compare=
//   Remote=/srv/git/shop.git            ; the central history: each machine's
//                                       ; archive pushed there as refs/heads/<machine>
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace q418::service {

class ESettings : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceSettings {
  std::vector<std::string> listen{"127.0.0.1:8418"};
  std::vector<std::string> hostNames;
  std::string archive;  // never empty once read
  std::string backupSchedule, compareSchedule;  // as written; empty: none
  std::string remote;  // a git URL or path; empty: no central history
};

// Reads the [Service] section; archive defaults to <stateFolder>/archive.
// Throws ESettings naming the key for a value that cannot be used.
ServiceSettings ReadServiceSettings(const std::string& iniPath, const std::string& stateFolder);

// "a, b ,c" -> {"a", "b", "c"}: a list value of the settings file.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace q418::service
