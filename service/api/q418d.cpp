// q418d: the shop-floor service. Serves every machine of the settings file
// over HTTP (the JSON API and the event stream), each machine's line owned
// by one worker. Logs one line per event to stderr (the journal under
// systemd); SIGTERM and SIGINT stop it cleanly (a running transfer is
// cancelled as Ctrl-C cancels one), SIGHUP reads the machine list again.
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include "archive/MachineList.h"
#include "platform/files/UserFolders.h"
#include "platform/version/FileVersion.h"
#include "service/api/Api.h"
#include "service/api/EventFeed.h"
#include "service/api/HistoryPusher.h"
#include "service/api/Scheduler.h"
#include "service/api/ServiceSettings.h"
#include "service/api/ServiceSignals.h"
#include "service/api/StaticFiles.h"
#include "service/http/HttpServer.h"
#include "service/machines/MachinePool.h"

namespace {

constexpr const char* kUsage =
    "usage: q418d [--settings FILE]\n"
    "Serves every [Machine NAME] of the settings file over HTTP ([Service] Listen=,\n"
    "default 127.0.0.1:8418): the API under /api/v1/ (/api/v1/openapi.json describes it)\n"
    "and the event stream at /api/v1/events. SIGHUP reads the machines again.\n";

std::mutex g_logLock;

// One line per event, whole even when several threads log at once.
void Log(const std::string& line) {
  const std::lock_guard<std::mutex> lock(g_logLock);
  std::fprintf(stderr, "q418d: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// systemd's StateDirectory=, else the user's state folder.
std::string StateFolder() {
  if (const std::string s = Env("STATE_DIRECTORY"); !s.empty()) return s.substr(0, s.find(':'));
  if (const std::string s = Env("XDG_STATE_HOME"); !s.empty()) return s + "/q418";
  if (const std::string h = Env("HOME"); !h.empty()) return h + "/.local/state/q418";
  return "/var/lib/q418";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string settingsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--settings" && i + 1 < argc) {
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
  if (settingsPath.empty())
    settingsPath = q418::platform::LocateSettingsFiles(QCoreApplication::applicationDirPath().toStdString()).ini;

  using namespace q418;
  service::ServiceSettings settings;
  std::vector<archive::Machine> machineList;
  try {
    settings = service::ReadServiceSettings(settingsPath, StateFolder());
    machineList = archive::ReadMachineList(settingsPath);
  } catch (const std::exception& e) {
    Log(e.what());
    return 64;
  }

  service::api::EventFeed feed(Log);
  // The pool outlives nothing that uses it: the pusher asks it for folders.
  std::unique_ptr<service::api::HistoryPusher> pusher;
  service::machines::MachinePool* poolForPusher = nullptr;
  if (!settings.remote.empty()) {
    pusher = std::make_unique<service::api::HistoryPusher>(
        settings.remote, [&](const std::string& m) { return poolForPusher->ArchiveFolder(m); }, Log);
    feed.onCommit = [&](const std::string& m) { pusher->Committed(m); };
  }
  service::machines::PoolOptions poolOptions;
  poolOptions.archiveRoot = settings.archive;
  poolOptions.settingsPath = settingsPath;
  service::machines::MachinePool pool(poolOptions, feed.Events());
  poolForPusher = &pool;
  pool.SetMachines(machineList);

  service::api::Scheduler scheduler(pool, Log);
  try {
    scheduler.SetMachines(machineList, settings.backupSchedule, settings.compareSchedule);
  } catch (const std::exception& e) {
    Log(e.what());
    pool.Stop();
    return 64;
  }

  std::unique_ptr<service::http::Server> server;
  const auto webRoot = service::api::DefaultWebRoot(QCoreApplication::applicationDirPath().toStdString());
  service::api::Api api(pool, webRoot, [&] { return feed.Counters().Text(server ? server->WebSocketClients() : 0); });
  try {
    service::http::ServerOptions serverOptions;
    serverOptions.listen = settings.listen;
    serverOptions.hostNames = settings.hostNames;
    server = std::make_unique<service::http::Server>(serverOptions, api);
  } catch (const std::exception& e) {
    Log(e.what());
    pool.Stop();
    return 69;
  }
  feed.Attach(server.get());
  for (const auto& address : server->Addresses()) Log("listening on http://" + address + "/");
  Log("the shop page from " + webRoot.string());
  Log(std::to_string(machineList.size()) + " machines from " +
      (settingsPath.empty() ? std::string("no settings file") : settingsPath) + ", archive " + settings.archive);

  int exitSignal = 0;
  service::ServiceSignals signalPipe;
  signalPipe.onSignal = [&](int signal) {
    if (signal == SIGHUP) {
      try {
        const auto reread = service::ReadServiceSettings(settingsPath, StateFolder());
        auto list = archive::ReadMachineList(settingsPath);
        scheduler.SetMachines(list, reread.backupSchedule, reread.compareSchedule);
        machineList = std::move(list);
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
    feed.Attach(nullptr);
    server->Stop();
    pool.Stop();
    QCoreApplication::exit(0);
  };
  app.exec();
  feed.Attach(nullptr);
  server->Stop();
  pool.Stop();
  pusher.reset();
  Log("stopped");
  return 0;
}
