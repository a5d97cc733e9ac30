// Opening the link's port for a port text as the settings give it (a
// machine's Port=, the command line's --port): "COMn" through the link's port
// map, anything else (a device path, a network port URL) as the device
// that stands for the port. One way for the command-line tool, the window
// and the shop-floor service.
#pragma once

#include <string_view>

#include "link/ComQ418.h"

namespace q418::archive {

// Opens the port at baud. Throws link::EComQ418 (4, "RS232 - Invalid Com
// Port") for a port that is not there, and lets the port service's own
// platform::EComPort pass (its Kind() tells a port that another program
// holds, InUse, from one that fails). A text that is neither COMn nor a port
// text is refused the same way as a missing port.
void OpenPortText(link::TComQ418& link, std::string_view portText, int baud);

}  // namespace q418::archive
