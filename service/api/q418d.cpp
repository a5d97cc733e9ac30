// q418d: the shop-floor service. Serves every machine of the settings file
// over HTTP (the JSON API and the event stream), each machine's line owned
// by one worker. Logs one line per event to stderr (the journal under
// systemd); SIGTERM and SIGINT stop it cleanly (a running transfer is
// cancelled as Ctrl-C cancels one), SIGHUP reads the machine list again.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "archive/MachineList.h"
#include "platform/files/UserFolders.h"
#include "platform/version/FileVersion.h"
#include "service/api/AccessGate.h"
#include "service/api/ActRecorder.h"
#include "service/api/Api.h"
#include "service/api/EventFeed.h"
#include "service/api/HistoryPusher.h"
#include "service/api/Scheduler.h"
#include "service/api/ServiceSettings.h"
#include "service/api/ServiceSignals.h"
#include "service/api/StaticFiles.h"
#include "service/audit/AuditTrail.h"
#include "service/auth/AccountCommands.h"
#include "service/auth/Accounts.h"
#include "service/auth/Sessions.h"
#include "service/auth/TerminalPassword.h"
#include "service/http/HttpServer.h"
#include "service/http/TlsContext.h"
#include "service/machines/MachinePool.h"

namespace {

constexpr const char* kUsage =
    "usage: q418d [--settings FILE]\n"
    "       q418d [--settings FILE] COMMAND ...\n"
    "Serves every [Machine NAME] of the settings file over HTTP ([Service] Listen=,\n"
    "default 127.0.0.1:8418): the API under /api/v1/ (/api/v1/openapi.json describes it)\n"
    "and the event stream at /api/v1/events. SIGHUP reads the machines again.\n"
    "Nobody is let in without an account; the commands, run as the service's user:\n"
    "  adduser NAME --role viewer|operator|supervisor [--password-stdin]\n"
    "  passwd NAME [--password-stdin]    deluser NAME    users\n"
    "  token NAME    tokens    revoke ID\n"
    "  audit [--machine M] [--user U] [--act A] [--since T] [--until T] [--limit N] [--csv]\n"
    "  check                             the settings as the service would take them, without serving\n";

constexpr const char* kAccountsFile = "accounts";
constexpr const char* kAuditFile = "audit.sqlite";

std::mutex g_logLock;

// One line per event, whole even when several threads log at once.
void Log(const std::string& line) {
  const std::lock_guard<std::mutex> lock(g_logLock);
  std::fprintf(stderr, "q418d: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Env(const char* name) {
  // An unset variable reads as empty, so callers treat the two alike.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// systemd's StateDirectory=, else the user's state folder.
std::string StateFolder() {
  // The variable may list several folders separated by colons; the first is taken. Without a
  // colon, find gives npos and the whole text stays.
  if (const std::string s = Env("STATE_DIRECTORY"); !s.empty()) return s.substr(0, s.find(':'));
  if (const std::string s = Env("XDG_STATE_HOME"); !s.empty()) return s + "/q418";
  if (const std::string h = Env("HOME"); !h.empty()) return h + "/.local/state/q418";
  return "/var/lib/q418";
}

std::string UserName() {
  // The effective user decides, as in the owner check of RunCommand. A user without a passwd entry
  // is given by number.
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return std::to_string(::geteuid());
}

// The state folder, made private to the service's user when it is new.
void MakeStateFolder(const std::string& folder) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so one that already exists keeps
  // the mode its administrator gave it. Parents made on the way keep their default mode.
  if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
}

// The account and audit commands, on the state folder of these settings.
int RunCommand(const std::vector<std::string>& words, const q418::service::ServiceSettings& settings) {
  using namespace q418::service;
  const std::filesystem::path state(settings.state);
  // The audit command leaves before the folder is made and its owner checked: it only reads, so it
  // needs neither.
  if (words.front() == "audit")
    return audit::RunAuditCommand({words.begin() + 1, words.end()}, state / kAuditFile, std::cout, std::cerr);
  MakeStateFolder(settings.state);
  // Files made by another user (root) would be unreadable to the service:
  // the accounts are changed only as the state folder's owner.
  struct stat folder {};
  // With the folder's owner as the only user let through, files made below belong to the user the
  // service runs as. When stat itself fails, the check is passed over and the opening of the files
  // has to report the trouble.
  if (::stat(settings.state.c_str(), &folder) == 0 && folder.st_uid != ::geteuid()) {
    const passwd* owner = ::getpwuid(folder.st_uid);
    std::cerr << "q418d: " << settings.state << " belongs to " << (owner ? owner->pw_name : std::to_string(folder.st_uid))
              << "; change the accounts as that user: sudo -u " << (owner ? owner->pw_name : "q418") << " q418d ...\n";
    return 77;
  }
  try {
    auth::Accounts accounts(state / kAccountsFile);
    audit::AuditTrail trail(state / kAuditFile);
    const std::string who = UserName();
    return auth::RunAccountCommand(
        words, accounts, auth::CommandIo{std::cin, std::cout, std::cerr, auth::AskPasswordOnTerminal},
        [&](const auth::AccountChange& change) {
          audit::AuditRecord r;
          r.user = who;
          r.address = "local";
          r.act = change.act;
          r.subject = change.account + (change.token.empty() ? "" : " (token " + change.token + ")");
          r.result = change.ok ? "ok" : "failed";
          r.error = change.error;
          trail.Append(std::move(r));
        });
  } catch (const std::exception& e) {
    std::cerr << "q418d: " << e.what() << '\n';
    return 74;
  }
}

}  // namespace

// Goes from arguments to settings, stores, machine pool, schedules and server, then stays in the
// event loop until a stop signal. Locals are destroyed in reverse order of declaration, and many
// hold references to earlier ones, so moving a declaration can leave a callback pointing at a dead
// object. The exit codes tell causes apart: 64 for arguments and settings, 74 for the audit trail
// or account files, 69 when the server cannot start.
int main(int argc, char** argv) {
  std::string settingsPath;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Once a command word is seen, every later word belongs to it, so --settings counts for q418d
    // only when it stands before the command.
    if (!command.empty()) {
      command.push_back(a);
    } else if (a == "audit" || a == "check" || q418::service::auth::IsAccountCommand(a)) {
      command.push_back(a);
    } else if (a == "--settings" && i + 1 < argc) {
      settingsPath = argv[++i];
    } else if (a == "--version") {
      std::cout << "q418d " << q418::version::GetVersionText() << '\n';
      return 0;
    } else if (a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "q418d: unknown argument " << a << '\n' << kUsage;
      return 64;
    }
  }
  // applicationDirPath needs the application object, so this comes before the search for the
  // settings file. --version and --help have already returned without it.
  QCoreApplication app(argc, argv);
  if (settingsPath.empty())
    settingsPath = q418::platform::LocateSettingsFiles(QCoreApplication::applicationDirPath().toStdString()).ini;

  using namespace q418;
  service::ServiceSettings settings;
  std::vector<archive::Machine> machineList;
  try {
    settings = service::ReadServiceSettings(settingsPath, StateFolder());
    // Account and audit commands leave before the machine list and certificate are read, so a
    // mistake in those does not block them. "check" goes on through the same tests as a start.
    if (!command.empty() && command.front() != "check") return RunCommand(command, settings);
    machineList = archive::ReadMachineList(settingsPath);
    // The context is thrown away: it is made here so that a bad certificate or key is reported
    // now, before the stores are opened, and by "check" too.
    if (!settings.certificate.empty()) service::http::MakeTlsContext(settings.certificate, settings.key);
  } catch (const std::exception& e) {
    Log(e.what());
    return 64;
  }
  if (const auto refusal = service::PlainHttpRefusal(settings)) {
    Log(settingsPath + ": " + *refusal);
    return 64;
  }
  if (!command.empty()) {
    // check: what a start would refuse, without binding or opening anything.
    std::cout << settingsPath << ": fine: " << machineList.size() << " machines, "
              << (settings.certificate.empty() ? "plain HTTP" : "HTTPS") << " on " << settings.listen.size()
              << " addresses, state in " << settings.state << '\n';
    return 0;
  }

  // Who may do what, and the record of what they did.
  MakeStateFolder(settings.state);
  const std::filesystem::path state(settings.state);
  // A pointer, so that the trail can be opened inside the try and still live until the end of
  // main.
  std::unique_ptr<service::audit::AuditTrail> trail;
  try {
    trail = std::make_unique<service::audit::AuditTrail>(state / kAuditFile);
  } catch (const std::exception& e) {
    Log(std::string("no audit trail, so no service: ") + e.what());
    return 74;
  }
  service::auth::Accounts accounts(state / kAccountsFile);
  service::auth::Sessions sessions(settings.sessionIdle);
  service::api::GateOptions gateOptions;
  gateOptions.trustedProxies = settings.trustedProxies;
  gateOptions.plainHttp = settings.certificate.empty() && !service::NonLoopbackAddresses(settings.listen).empty();
  // The whole command for making the first account, ready to paste. It names the service's user
  // because RunCommand refuses anyone but the state folder's owner, and the settings file because
  // that decides which state folder is used.
  gateOptions.setupCommand = "sudo -u " + UserName() + " q418d" +
                             (settingsPath.empty() ? std::string() : " --settings " + settingsPath) +
                             " adduser NAME --role supervisor";
  gateOptions.log = Log;
  service::api::AccessGate gate(accounts, sessions, *trail, gateOptions);
  // A machine without operators gets no entry at all, rather than an empty list. Both the start
  // and SIGHUP build the gate's map with this.
  const auto operatorsOf = [](const std::vector<archive::Machine>& list) {
    std::map<std::string, std::vector<std::string>> operators;
    for (const auto& m : list)
      if (!m.operators.empty()) operators[m.name] = m.operators;
    return operators;
  };
  gate.SetOperators(operatorsOf(machineList));

  service::api::EventFeed feed(Log);
  // The pool outlives nothing that uses it: the pusher asks it for folders.
  std::unique_ptr<service::api::HistoryPusher> pusher;
  // Pusher and pool need each other: the pool's events lead to the pusher, and the pusher asks the
  // pool for folders. The lambda captures this pointer by reference, so it sees the value set once
  // the pool exists; it must not be called before that.
  service::machines::MachinePool* poolForPusher = nullptr;
  if (!settings.remote.empty()) {
    pusher = std::make_unique<service::api::HistoryPusher>(
        settings.remote, [&](const std::string& m) { return poolForPusher->ArchiveFolder(m); }, Log);
    feed.onCommit = [&](const std::string& m) { pusher->Committed(m); };
  }
  service::machines::PoolOptions poolOptions;
  poolOptions.archiveRoot = settings.archive;
  poolOptions.settingsPath = settingsPath;
  service::machines::MachinePool* poolForRecorder = nullptr;
  service::api::ActRecorder recorder(
      *trail, [&](const std::string& m) { return poolForRecorder->ArchiveFolder(m); }, Log);
  auto poolEvents = feed.Events();
  // Adds the recorder to the feed's own callbacks, so the end of a job also reaches the audit
  // trail.
  poolEvents.jobEnding = [&](const service::machines::JobStatus& status, const service::machines::JobRequest& request) {
    recorder.JobEnding(status, request);
  };
  service::machines::MachinePool pool(poolOptions, poolEvents);
  // Both pointers are set before SetMachines hands over the machines, because the callbacks that
  // follow them can run once there are jobs.
  poolForRecorder = &pool;
  poolForPusher = &pool;
  pool.SetMachines(machineList);

  service::api::Scheduler scheduler(pool, Log);
  try {
    scheduler.SetMachines(machineList, settings.backupSchedule, settings.compareSchedule);
  } catch (const std::exception& e) {
    // The pool already has its machines, so it is stopped before main returns.
    Log(e.what());
    pool.Stop();
    return 64;
  }

  // Declared ahead of the API because the lambda below looks at it. It stays null until the
  // constructor has succeeded, and the count of WebSocket clients is 0 until then.
  std::unique_ptr<service::http::Server> server;
  const auto webRoot = service::api::DefaultWebRoot(QCoreApplication::applicationDirPath().toStdString());
  service::api::Api api(pool, webRoot, gate, *trail,
                        [&] { return feed.Counters().Text(server ? server->WebSocketClients() : 0); });
  try {
    service::http::ServerOptions serverOptions;
    serverOptions.listen = settings.listen;
    serverOptions.hostNames = settings.hostNames;
    serverOptions.certificateFile = settings.certificate;
    serverOptions.keyFile = settings.key;
    server = std::make_unique<service::http::Server>(serverOptions, api);
  } catch (const std::exception& e) {
    Log(e.what());
    pool.Stop();
    return 69;
  }
  // The feed was made before the server, since the pool needs its callbacks first; only now is
  // there a server to give it.
  feed.Attach(server.get());
  for (const auto& address : server->Addresses())
    Log(std::string("listening on ") + (settings.certificate.empty() ? "http" : "https") + "://" + address + "/");
  if (gateOptions.plainHttp) Log("warning: plain HTTP on a non-loopback address (AllowPlainHttp=true)");
  if (gate.NoAccounts()) Log("no accounts yet: nobody is let in until " + gateOptions.setupCommand);
  Log("the shop page from " + webRoot.string());
  Log(std::to_string(machineList.size()) + " machines from " +
      (settingsPath.empty() ? std::string("no settings file") : settingsPath) + ", archive " + settings.archive);

  // 0 until the first stop signal. Later ones are then ignored, so the stop sequence is not
  // entered twice from here; SIGHUP never sets it.
  int exitSignal = 0;
  service::ServiceSignals signalPipe;
  signalPipe.onSignal = [&](int signal) {
    if (signal == SIGHUP) {
      try {
        // Reading the settings, reading the list and setting the schedules come first, since these
        // may throw: a failure in any of them leaves machineList, the gate and the pool untouched.
        // Of the reread settings only the two schedules are used; addresses, certificate, remote
        // and state folder stay as they were at the start.
        const auto reread = service::ReadServiceSettings(settingsPath, StateFolder());
        auto list = archive::ReadMachineList(settingsPath);
        scheduler.SetMachines(list, reread.backupSchedule, reread.compareSchedule);
        machineList = std::move(list);
        // The gate gets the operators before the pool gets the machines, so a new machine is not
        // served while its operators are still unknown to the gate.
        gate.SetOperators(operatorsOf(machineList));
        pool.SetMachines(machineList);
        Log("SIGHUP: " + std::to_string(machineList.size()) + " machines");
      } catch (const std::exception& e) {
        Log(std::string("SIGHUP: the machine list is kept as it was: ") + e.what());
      }
      return;
    }
    if (exitSignal != 0) return;
    exitSignal = signal;
    Log(std::string("stopping (SIG") + ::sigabbrev_np(signal) + ")");
    // The feed lets go of the server first, so that events from transfers cancelled by pool.Stop()
    // are not sent to a server already stopped.
    feed.Attach(nullptr);
    server->Stop();
    pool.Stop();
    // Only ends the event loop; main goes on after app.exec().
    QCoreApplication::exit(0);
  };
  app.exec();
  // After a signal these three have already run in the handler; they are repeated for a loop that
  // ended another way. They must therefore bear being called twice.
  feed.Attach(nullptr);
  // The server holds a reference to the API, which is declared later and so destroyed first; the
  // server has to be stopped before main returns.
  server->Stop();
  pool.Stop();
  // The pusher is declared before the pool and would otherwise outlive it, while its lambda still
  // points there. It goes only after pool.Stop(), because the feed's onCommit uses it while jobs
  // run.
  pusher.reset();
  Log("stopped");
  return 0;
}
