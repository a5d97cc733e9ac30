// The Q418's text is one byte per character, ISO 8859-1. On the terminal each
// byte shows as its character in the locale's encoding, and no byte from the
// device may act on the terminal: control bytes are shown escaped ("\x1b").
// Names typed on the command line go the other way, to the device's bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q418::cli {

// Device text for the terminal: 0x20-0x7E and 0xA0-0xFF as their characters,
// 0x00-0x1F and 0x7F-0x9F as \xNN.
std::string ShownDeviceText(std::string_view bytes);

// A message for the terminal whose parts come from several places (local
// paths, device answers): its control bytes (0x00-0x1F, 0x7F) as \xNN, every
// other byte as it is.
std::string Printable(std::string_view text);

// Local text for the terminal (a file name, which the operator or a device
// name may have filled with anything): its characters in the locale's
// encoding, the C0 controls, DEL and the C1 controls (U+0080-U+009F, which
// some terminals take as CSI and the like) as \xNN.
std::string ShownLocalText(std::string_view text);

// A device name typed in the locale's encoding, as the device's bytes; none
// when it holds a character that ISO 8859-1 has not.
std::optional<std::string> DeviceNameFromArgument(std::string_view argument);

// The local file name for a device name: its characters in the file
// system's encoding.
std::string LocalNameFor(std::string_view deviceName);

}  // namespace q418::cli
