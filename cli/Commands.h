// The q418 commands on an open link. Each writes its result lines to out and
// lets the link's exceptions pass to the caller, which turns them into exit
// codes.
#pragma once

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "cli/Options.h"
#include "link/ComQ418.h"

namespace q418::archive {
class ProgressTap;
}

namespace q418::cli {

class JobProgressOutput;

// A put that the device accepted and finished well, but whose file the
// device does not list under the name that was sent: the command line has no
// check of its own, so a damaged byte can turn the name into another valid
// one, which the device then stores. Also raised when the listing that should
// confirm the name fails. The program exits with kExitNotConfirmed.
class PutNotConfirmed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the port, checks the communication mode and runs the command; returns
// the exit code of a command that ended without an exception (0 but for
// backup, compare and restore). After each put that succeeded the device's
// listing of all files must show the name that was sent (verify Name), or the
// file is read back and compared (Contents); notes go to err. tap, when
// given, is the progress display installed on the link, from which the
// archive jobs read each transfer's bytes; progress, when given, shows the
// figures of backup and compare.
int RunCommand(link::TComQ418& link, const Options& options, const std::string& logPath,
               std::ostream& out, std::ostream& err, archive::ProgressTap* tap = nullptr,
               JobProgressOutput* progress = nullptr);

// How the device's listing shows a stored name (name up to the first ".",
// the three characters after it), or nullopt when the listing's fields cannot
// hold all of it (no ".", more than 20 characters before it, more than 3
// after it), so that a comparison would miss a damaged character.
std::optional<link::DirEntry> ListedFormOf(const std::string& deviceName);

}  // namespace q418::cli
