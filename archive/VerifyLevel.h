// How much a send checks after the device has taken a file. One scale for
// every command that sends (put, restore, the window's "Send to Q418"):
//   None      nothing beyond the transfer's own end answer;
//   Name      the device's listing must show the stored name (the default);
//   Contents  the file is read back and compared byte for byte with what was
//             sent, up to the first Ctrl-Z (0x1A), which is where a get ends
//             every file (the XMODEM fill). Implies Name.
#pragma once

namespace q418::archive {

enum class VerifyLevel { None, Name, Contents };

}  // namespace q418::archive
