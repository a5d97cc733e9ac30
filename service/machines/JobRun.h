// One job on an open, initialised link, on the link's thread: the archive's
// and the link's operations, their results and failures turned into what a
// JobStatus reports. Failures carry the code and message the command-line
// tool would exit with and print.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveJobs.h"
#include "service/machines/MachinePool.h"

namespace q418::service::machines::detail {

// Exit codes shared with the command-line tool.
inline constexpr int kCodeOther = 70;            // an archive refusal, a local fault
inline constexpr int kCodeSomeFilesFailed = 75;  // the job went on past failed files
inline constexpr int kCodeNotConfirmed = 76;     // a put the device's listing or read-back does not confirm

struct JobResult {
  JobState state = JobState::Done;
  int errorCode = 0;
  std::string error;
  std::optional<std::vector<ListedFile>> listing;
  std::string resultFile;
  std::string scratchDir;  // where resultFile lives; the pool removes it
  std::optional<std::string> commit;
  std::string commitMessage;
  std::optional<std::vector<archive::FileOutcome>> files;  // replaces what the observer gathered
  std::optional<std::vector<archive::CompareRow>> rows;
  std::optional<std::size_t> differences;
};

// folder: the machine's archive folder. cancel: set by the pool to stop the
// job (the observer in context passes it on between files).
JobResult RunJob(const archive::JobContext& context, const JobRequest& request,
                 const std::string& folder, const std::atomic<bool>& cancel);

}  // namespace q418::service::machines::detail
