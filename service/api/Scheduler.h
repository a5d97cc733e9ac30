// The service's own backups and compares: per machine, its Backup= and
// Compare= schedules (else the [Service] ones). A due job joins the
// machine's queue, so it waits until the machine is idle; it is skipped,
// and logged, while the machine is unreachable or a job of its kind for the
// machine is still waiting.
#pragma once

#include <QObject>
#include <QTimer>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/MachineList.h"
#include "service/api/Schedule.h"
#include "service/machines/MachinePool.h"

namespace q418::service::api {

class Scheduler : public QObject {
 public:
  Scheduler(machines::MachinePool& pool, std::function<void(const std::string&)> log,
            QObject* parent = nullptr);

  // The machines and the service-wide defaults; throws EBadSchedule (naming
  // the machine) for a schedule that cannot be read.
  void SetMachines(const std::vector<archive::Machine>& machines, const std::string& backupDefault,
                   const std::string& compareDefault);
  // Submits what is due at `now`; the timer calls it every 15 s.
  void Tick(std::time_t now);

 private:
  struct Entry {
    std::string machine;
    machines::JobKind kind;
    Schedule schedule;
    std::time_t next = 0;
  };

  machines::MachinePool& pool_;
  std::function<void(const std::string&)> log_;
  std::vector<Entry> entries_;
  std::time_t start_ = std::time(nullptr);
  QTimer timer_;
};

}  // namespace q418::service::api
