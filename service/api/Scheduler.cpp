/*
 * Queues backups and compares when they fall due. SetMachines turns the schedules into a list with
 * one due time per machine and job kind; the timer runs Tick, which moves each due entry on and
 * then submits or skips its job. Both use entries_ without a lock, so they belong on this object's
 * own thread.
 */
#include "service/api/Scheduler.h"

#include "service/auth/Accounts.h"

namespace q418::service::api {

using machines::JobKind;
using machines::JobState;
using machines::MachineState;

Scheduler::Scheduler(machines::MachinePool& pool, std::function<void(const std::string&)> log, QObject* parent)
    : QObject(parent), pool_(pool), log_(std::move(log)) {
  timer_.setInterval(15000);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(std::time(nullptr)); });
  timer_.start();
}

void Scheduler::SetMachines(const std::vector<archive::Machine>& machines, const std::string& backupDefault,
                            const std::string& compareDefault) {
  std::vector<Entry> entries;
  const std::time_t now = std::time(nullptr);
  for (const auto& m : machines) {
    for (const auto& [kind, own, fallback] :
         {std::tuple{JobKind::Backup, m.backupSchedule, backupDefault},
          std::tuple{JobKind::Compare, m.compareSchedule, compareDefault}}) {
      Schedule schedule;
      try {
        // An empty schedule takes the default, while "off" is not empty and so switches the job
        // off for this machine alone.
        schedule = Schedule::Parse(own.empty() ? fallback : own);
      } catch (const EBadSchedule& e) {
        throw EBadSchedule("[Machine " + m.name + "] " + e.what());
      }
      if (schedule.Off()) continue;
      Entry e{m.name, kind, schedule, *schedule.NextAfter(now, start_)};
      // A schedule that did not change keeps its due time.
      for (const auto& old : entries_) {
        // An entry that fell due since the last tick thus still runs after a reload, instead of
        // moving on to its next time.
        if (old.machine == e.machine && old.kind == e.kind && old.schedule.Text() == schedule.Text()) e.next = old.next;
      }
      entries.push_back(e);
    }
  }
  // Replaced only once every schedule has parsed, so a throw leaves the old list in force.
  entries_ = std::move(entries);
}

void Scheduler::Tick(std::time_t now) {
  for (auto& e : entries_) {
    if (now < e.next) continue;
    // Moved on before the checks, so a skipped job is not retried until the next due time, and
    // several missed times give one job, not several.
    e.next = *e.schedule.NextAfter(now, start_);
    const std::string what = std::string("scheduled ") + machines::JobKindName(e.kind) + " of " + e.machine;
    const auto machine = pool_.Machine(e.machine);
    if (!machine || machine->state == MachineState::Unreachable || machine->state == MachineState::InUse) {
      if (log_) log_(what + " skipped: the machine is " + (machine ? machines::MachineStateName(machine->state) : "gone") +
                     (machine && !machine->reason.empty() ? " (" + machine->reason + ")" : ""));
      continue;
    }
    bool waiting = false;
    for (const auto& j : pool_.Jobs()) {
      // Only Queued counts: a running job of the same kind does not stop another from queuing
      // behind it.
      if (j.machine == e.machine && j.kind == e.kind && j.state == JobState::Queued) waiting = true;
    }
    if (waiting) {
      if (log_) log_(what + " skipped: one is still waiting in the queue");
      continue;
    }
    machines::JobRequest request;
    request.kind = e.kind;
    request.machine = e.machine;
    request.requestedBy = auth::kScheduleName;
    const auto id = pool_.Submit(request);
    if (log_ && id) log_(what + " queued as job " + *id);
  }
}

}  // namespace q418::service::api
