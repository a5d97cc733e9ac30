// The q418 commands on an open link. Each writes its result lines to out and
// lets the link's exceptions pass to the caller, which turns them into exit
// codes.
#pragma once

#include <ostream>

#include "cli/Options.h"
#include "link/ComQ418.h"

namespace q418::cli {

// Opens the port, checks the communication mode and runs the command.
void RunCommand(link::TComQ418& link, const Options& options, const std::string& logPath,
                std::ostream& out);

}  // namespace q418::cli
