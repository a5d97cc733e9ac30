/*
 * Turns a link error into one line of text: ErrorLine joins code and message and, when
 * NamesTheLine agrees, adds the place from LineWhere.
 */
#include "link/ErrorLine.h"

#include <cstdio>

namespace q418::link {

std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Backslash, x, two digits and the closing NUL: 0x0D becomes \x0d.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string LineWhere(std::string_view machine, std::string_view port) {
  std::string where;
  if (!machine.empty()) where = "machine " + std::string(machine) + ", ";
  return where + "port " + std::string(port);
}

bool NamesTheLine(std::int32_t code) { return code == 1 || code == 4 || code == 50; }

std::string ErrorLine(std::int32_t code, std::string_view message, std::string_view machine,
                      std::string_view port) {
  std::string line = std::to_string(code) + " - " + Printable(message);
  if (NamesTheLine(code)) line += " (" + Printable(LineWhere(machine, port)) + ")";
  return line;
}

}  // namespace q418::link
