/*
 * Builds the callbacks through which the machine pool reports, and passes each event on to the
 * server's clients. Machine and job changes also go to the log, and job changes feed the counters
 * and the commit hook. The callbacks hold a bare pointer to this object, so it must outlive their
 * use.
 */
#include "service/api/EventFeed.h"

#include "service/api/JsonViews.h"
#include "service/http/HttpServer.h"

namespace q418::service::api {

EventFeed::EventFeed(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

void EventFeed::Send(const std::string& json) const {
  // Loads the pointer once, so the null check and the call see the same server even if Attach runs
  // in between.
  if (http::Server* s = server_.load()) s->Broadcast(json);
}

machines::PoolEvents EventFeed::Events() {
  machines::PoolEvents e;
  e.machineChanged = [this](const machines::MachineStatus& m) {
    Send(Text(QJsonObject{{"event", "machine"}, {"machine", MachineJson(m)}}));
    if (log_) {
      // A retry of an unreachable machine (connecting, with the last
      // failure as its reason) is no news.
      const bool retry = m.state == machines::MachineState::Connecting && !m.reason.empty();
      const std::string said =
          std::string(retry ? "unreachable" : machines::MachineStateName(m.state)) + "|" + m.reason;
      {
        // Guards the map alone and is released before log_ runs, so a slow log doesn't hold up
        // other machines here.
        const std::lock_guard<std::mutex> guard(logLock_);
        std::string& last = lastLogged_[m.name];
        if (last == said) return;
        last = said;
      }
      std::string line = "machine " + m.name + ": " + machines::MachineStateName(m.state);
      if (!m.reason.empty()) line += " (" + m.reason + ")";
      log_(line);
    }
  };
  e.jobChanged = [this](const machines::JobStatus& j) {
    metrics_.OnJob(j);
    Send(Text(QJsonObject{{"event", "job"}, {"job", JobJson(j)}}));
    // A failed backup counts too when it carries a commit, since that commit is history all the
    // same.
    if (onCommit && j.kind == machines::JobKind::Backup && j.commit &&
        (j.state == machines::JobState::Done || j.state == machines::JobState::Failed))
      onCommit(j.machine);
    if (log_) {
      std::string line = "job " + j.id + " " + machines::JobKindName(j.kind) + " " + j.machine;
      if (!j.deviceName.empty()) line += " " + DeviceText(j.deviceName).toStdString();
      line += ": " + std::string(machines::JobStateName(j.state));
      if (!j.error.empty()) line += ": " + j.error;
      if (j.commit) line += ", commit " + j.commit->substr(0, 12);
      log_(line);
    }
  };
  e.jobProgress = [this](const machines::JobStatus& j) {
    // The key holds the job's id, so one job's progress never replaces another's.
    if (http::Server* s = server_.load())
      s->BroadcastLatest("progress:" + j.id,
                         Text(QJsonObject{{"event", "progress"}, {"job", JobJson(j)}}));
  };
  return e;
}

}  // namespace q418::service::api
