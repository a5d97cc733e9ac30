// The machines the service serves: one worker per machine, on a thread of
// its own, that alone opens the machine's port and runs one job at a time;
// other jobs for that machine wait in its queue (first in, first out; each
// cancellable). A machine whose port is missing, busy, silent or dropped
// shows that state and is tried again with back-off, never blocking the
// other machines or the caller.
//
// Every public call is safe from any thread (the HTTP server's thread
// among them) and returns at once; the Events are called on the workers'
// threads and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/JobObserver.h"
#include "archive/MachineList.h"
#include "archive/VerifyLevel.h"

namespace q418::service::machines {

enum class MachineState {
  Connecting,   // the worker is opening the port
  Ready,        // open and initialised, no job running
  Busy,         // a job is running
  Unreachable,  // the port does not open, or the device does not answer (reason says why); retried
  InUse,        // another program holds the port (the window or q418 on this PC); retried
};
const char* MachineStateName(MachineState state);  // "connecting", "ready", "busy", "unreachable", "in use"

struct LastJob {
  std::string time;    // ISO 8601 UTC
  std::string result;  // "done", "failed: <message>", "cancelled"
  std::optional<std::string> commit;       // a backup's commit
  std::optional<std::size_t> differences;  // a compare's rows other than Same
};

struct MachineStatus {
  std::string name;
  std::string port;  // as the settings give it
  MachineState state = MachineState::Connecting;
  std::string reason;  // Unreachable / InUse: the error text, as the CLI prints it ("1 - Time Out", "4 - ...")
  std::string version;
  std::optional<std::int64_t> memorySizeKb, memoryFreeKb;
  std::optional<std::size_t> files;  // from the last listing
  std::optional<std::string> currentJob;  // its id
  std::optional<LastJob> lastBackup, lastCompare;
};

enum class JobKind { List, Get, Put, Delete, Backup, Compare, Restore };
const char* JobKindName(JobKind kind);  // "list", "get", "put", "delete", "backup", "compare", "restore"

struct JobRequest {
  JobKind kind = JobKind::List;
  std::string machine;
  std::string deviceName;  // Get, Put, Delete: the device's bytes (ISO 8859-1)
  std::string localPath;   // Put: the file to send (the pool's to remove once the job ends)
  archive::VerifyLevel verify = archive::VerifyLevel::Name;  // Put, Restore
  bool deleteExtra = false;  // Restore
  bool force = false;        // Restore
  bool diffs = false;        // Compare: unified diffs of changed text programs
  std::string requestedBy;   // who asked ("schedule", a user name): a backup's author, the record's user
  std::string address;       // where from (the client's address); empty for the service's own jobs
};

enum class JobState { Queued, Running, Done, Failed, Cancelled };
const char* JobStateName(JobState state);  // "queued", "running", "done", "failed", "cancelled"

struct ListedFile {
  std::string deviceName;  // device bytes
  std::string content;     // the listing's content text (device bytes)
};

struct JobStatus {
  std::string id;  // unique within the process: "1", "2", ...
  JobKind kind = JobKind::List;
  std::string machine;
  std::string deviceName;
  JobState state = JobState::Queued;
  std::string queuedAt, startedAt, endedAt;  // ISO 8601 UTC; empty until then
  archive::JobProgress progress;             // while running and after
  std::vector<archive::FileOutcome> files;   // backup, restore, put, delete: per-file outcomes
  std::vector<archive::CompareRow> rows;     // compare
  std::vector<ListedFile> listing;           // list
  std::string resultFile;  // get: the fetched file (the pool removes it when the job is forgotten)
  std::optional<std::string> commit;  // backup
  std::string commitMessage;
  std::vector<std::string> warnings;
  // Failed: the message and code exactly as the CLI prints them
  // ("1 - Time Out (machine mill-1, port COM3)" -> code 1, message "Time Out");
  // archive refusals have code 70, some files failed 75.
  int errorCode = 0;
  std::string error;
};

struct PoolOptions {
  std::string archiveRoot;   // each machine's archive: <archiveRoot>/<machine>/
  std::string settingsPath;  // for its [Ports] map (COMn), may be empty
  std::chrono::milliseconds retryFirst{1000};  // back-off after a failed open: doubles up to retryMax
  std::chrono::milliseconds retryMax{60000};
  std::size_t finishedJobsKept = 200;  // older finished jobs are forgotten
};

struct PoolEvents {
  std::function<void(const MachineStatus&)> machineChanged;
  std::function<void(const JobStatus&)> jobChanged;   // queued, started, finished, cancelled
  std::function<void(const JobStatus&)> jobProgress;  // often: the caller coalesces
  // Once per job with its final status, before that status can be seen by
  // any call or event (so a record written here is there before anyone
  // learns that the job ended). On the worker's thread for a job that ran;
  // for one that never ran, on the cancelling thread under the pool's lock
  // (it must not call the pool then). The put's file is still there.
  std::function<void(const JobStatus&, const JobRequest&)> jobEnding;
};

class MachinePool {
 public:
  MachinePool(PoolOptions options, PoolEvents events);
  ~MachinePool();  // Stop()s
  MachinePool(const MachinePool&) = delete;
  MachinePool& operator=(const MachinePool&) = delete;

  // Sets the machines: new ones get a worker, removed ones are stopped
  // (their running job cancelled cleanly), changed ones (port or speed)
  // restarted; unchanged ones keep running undisturbed.
  void SetMachines(const std::vector<archive::Machine>& machines);

  // Queues a job; its id, or std::nullopt for an unknown machine.
  // onEnd, when given, is called once with the final status (on a worker thread).
  std::optional<std::string> Submit(JobRequest request,
                                    std::function<void(const JobStatus&)> onEnd = {});
  // Cancels a queued job, or stops a running one the way Ctrl-C stops the
  // CLI's (the controller and the local files stay consistent). False for
  // an unknown or finished job.
  bool Cancel(const std::string& jobId);

  std::vector<MachineStatus> Machines() const;  // in the settings' order
  std::optional<MachineStatus> Machine(const std::string& name) const;
  std::vector<JobStatus> Jobs() const;  // queued and running first, then finished, newest first
  std::optional<JobStatus> Job(const std::string& id) const;
  std::string ArchiveFolder(const std::string& machine) const;

  // Cancels every running job cleanly, drops the queues, closes the ports
  // and joins the workers.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::service::machines
