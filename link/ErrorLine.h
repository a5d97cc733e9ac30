// How a link error is told to a person, the same in the command-line tool,
// the window and the shop-floor service: "1 - Time Out (machine mill-1,
// port COM3)". Errors of the line itself (a time-out, a port that fails, a
// stop) name the line they happened on; the others carry their own subject.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace q418::link {

// A message whose parts come from several places (local paths, device
// answers) with its control bytes (0x00-0x1F, 0x7F) as \xNN, every other byte
// as it is: safe on a terminal and in a log line.
std::string Printable(std::string_view text);

// "machine mill-1, port COM3", or "port COM3" without a machine.
std::string LineWhere(std::string_view machine, std::string_view port);

// True for the codes that name the line: a time-out (1), a port failure (4), a stop (50).
bool NamesTheLine(std::int32_t code);

// "CODE - message", followed by " (machine M, port P)" for the codes that
// name the line; printable as above.
std::string ErrorLine(std::int32_t code, std::string_view message, std::string_view machine,
                      std::string_view port);

}  // namespace q418::link
