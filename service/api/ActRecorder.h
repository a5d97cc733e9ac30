// The audit record of each job a person (or the schedule) asked for: who,
// from where, on which machine, which files with their sizes and SHA-256
// (of what was sent, received or stored), the commit, the result. Called as
// the job ends and before anyone can see that it ended, so the record is on
// disk before the API answers. The service's own reading (listings, a
// diff's fetch, requestedBy empty) is not an act and is not recorded.
#pragma once

#include <functional>
#include <string>

#include "service/audit/AuditTrail.h"
#include "service/machines/MachinePool.h"

namespace q418::service::api {

class ActRecorder {
 public:
  using ArchiveFolderOf = std::function<std::string(const std::string& machine)>;
  using Log = std::function<void(const std::string&)>;

  ActRecorder(audit::AuditTrail& trail, ArchiveFolderOf folders, Log log);
  void JobEnding(const machines::JobStatus& status, const machines::JobRequest& request);

  // The record a job's end makes (pure but for reading the files it names).
  static audit::AuditRecord RecordOf(const machines::JobStatus& status, const machines::JobRequest& request,
                                     const std::string& archiveFolder);

 private:
  audit::AuditTrail& trail_;
  ArchiveFolderOf folders_;
  Log log_;
};

}  // namespace q418::service::api
