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
//   Certificate=/etc/q418/tls/cert.pem  ; HTTPS on every listen address (both or neither)
//   Key=/etc/q418/tls/key.pem
//   AllowPlainHttp=false                ; plain HTTP on a non-loopback address (a banner warns)
//   TrustedProxies=127.0.0.1            ; proxies whose X-Forwarded-For is believed
//   SessionIdle=24 h                    ; a session unused this long ends (s, min, h)
//   State=/var/lib/q418                 ; accounts and the audit trail (default: the state folder)
#pragma once

#include <chrono>
#include <optional>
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
  std::string certificate, key;  // PEM files; both empty: plain HTTP
  bool allowPlainHttp = false;
  std::vector<std::string> trustedProxies;  // IP addresses, exactly as the peer's address reads
  std::chrono::seconds sessionIdle{24 * 3600};
  std::string state;  // never empty once read: the accounts file and the audit trail live here
};

// Why the service must not listen as these settings say: plain HTTP on a
// non-loopback address without AllowPlainHttp=true (passwords would cross
// the network in the clear).
std::optional<std::string> PlainHttpRefusal(const ServiceSettings& settings);

// The listen addresses that are not loopback (127.0.0.0/8, [::1]).
std::vector<std::string> NonLoopbackAddresses(const std::vector<std::string>& listen);

// Reads the [Service] section; state defaults to stateFolder, archive to
// <state>/archive. Throws ESettings naming the key for a value that cannot
// be used.
ServiceSettings ReadServiceSettings(const std::string& iniPath, const std::string& stateFolder);

}  // namespace q418::service
