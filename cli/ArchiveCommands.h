// backup, compare and restore on an open link, and the read-back check of a
// put: the archive jobs with their lines on the terminal.
//   backup:  "added NAME", "changed NAME", "removed NAME", then a summary and
//            what became of the history; failures on err.
//   compare: "changed NAME" (with its diff under --diff), "only-on-device
//            NAME", "only-in-folder NAME"; identical files are not printed.
//   restore: "deleted NAME", "sent NAME"; failures on err.
#pragma once

#include <ostream>
#include <string>

#include "cli/Options.h"
#include "link/ComQ418.h"

namespace q418::archive {
class ProgressTap;
}

namespace q418::cli {

class JobProgressOutput;

// The port as the operator named it, for manifests and commit messages.
std::string PortName(const Options& options);

// Runs options.command (Backup, Compare or Restore) and returns the exit
// code: 0, kExitDiffers (compare), kExitSomeFilesFailed, or a failed
// compare's link code. Whole-job failures are thrown (link::EComQ418,
// archive errors: std::runtime_error).
// progress, when given, shows the job's figures (and is cleared before each
// line printed).
int RunArchiveCommand(link::TComQ418& link, const Options& options, archive::ProgressTap* tap,
                      std::ostream& out, std::ostream& err, JobProgressOutput* progress = nullptr);

// put --verify: sends one file and reads it back; throws PutNotConfirmed
// naming the first differing byte and both lengths when the copy differs.
void PutWithReadBack(link::TComQ418& link, const std::string& localPath, std::ostream& err);

}  // namespace q418::cli
