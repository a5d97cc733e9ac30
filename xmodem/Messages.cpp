/*
 * Turns numeric result codes into text. Lookup searches one table keyed by the code's magnitude;
 * MessageForCode falls back to the system's error text when no row matches, while FinishText goes
 * straight to the system text for errno values and adds the path. StatusText uses the same table
 * but accepts only the status range. The two name functions at the end do not use the table.
 */
#include "xmodem/Messages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

namespace q418::xmodem {
namespace {

struct Row {
  int code;  // absolute value
  const char* text;
};

// Sorted by code for the binary search.
constexpr Row MessageTable[] = {
    {0, "OK"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Insufficient memory"},
    {15, "Invalid drive"},
    {100, "Attempt to read beyond end of file"},
    {101, "Disk is full"},
    {102, "File/device not assigned"},
    {103, "File/device not open"},
    {104, "File/device not open for input"},
    {105, "File/device not open for output"},
    {150, "Disk is write-protected"},
    {151, "Unknown disk unit"},
    {152, "Drive is not ready"},
    {153, "Unknown command"},
    {154, "Data error"},
    {155, "Bad request structure length"},
    {156, "Seek error"},
    {157, "Unknown media type"},
    {158, "Disk sector not found"},
    {159, "Printer is out of paper"},
    {160, "Device write error"},
    {161, "Device read error"},
    {162, "General failure"},
    {1005, "ComPort component not assigned"},
    {4700, "OK"},
    {4701, "Protocol handshaking in progress"},
    {4703, "File rejected"},
    {4707, "File skipped "},
    {4708, "Time out in protocol"},
    {4709, "Bad checksum or CRC"},
    {4711, "Duplicate block received and ignored "},
    {4712, "Error in protocol"},
    {4713, "Cancel requested"},
    {4714, "At end of file"},
    {4716, "Block was out of sequence"},
    {4717, "Aborting on carrier loss"},
    {5001, "No more trigger slots"},
    {6002, "No search mask specified during transmit"},
    {6003, "No files matched search mask"},
    {6004, "Directory in search mask doesn't exist"},
    {6005, "Cancel requested"},
    {6006, "Fatal time out"},
    {6007, "Unrecoverable event during protocol"},
    {6008, "Too many errors during protocol"},
    {6009, "Block sequence error in Xmodem"},
    {6010, "No filename specified in protocol receive"},
    {6011, "File was rejected"},
    {6012, "Cant write file"},
    {6014, "Aborting due to carrier loss"},
};

// lower_bound stops at the first code not below absCode, so the equality test is what rejects
// gaps: 7 stops at row 8 and gives null.
const char* Lookup(int absCode) {
  const auto it = std::lower_bound(std::begin(MessageTable), std::end(MessageTable), absCode,
                                   [](const Row& r, int c) { return r.code < c; });
  if (it != std::end(MessageTable) && it->code == absCode) return it->text;
  return nullptr;
}

std::string OsText(int err) {
  std::string text = std::strerror(err);
  // The cast keeps bytes above 127, as in UTF-8 text, from counting as negative and being blanked.
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 32) ch = ' ';
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (!(ch == ' ' && !out.empty() && out.back() == ' ')) out.push_back(ch);
  return out;
}

}  // namespace

// Only the low 16 bits count and the sign is dropped, so -2, 2 and 65534 all give "File not
// found".
std::string MessageForCode(int code) {
  const int absCode = std::abs(static_cast<int>(static_cast<std::int16_t>(code)));
  if (const char* text = Lookup(absCode)) return text;
  return OsText(absCode);
}

std::string FinishText(int code, std::string_view path) {
  // The engine's own codes are -101, -103 and those from -1005 down; errno
  // values are far below a thousand.
  const bool osError = code < 0 && code > -1000 && code != ecode::DiskFull && code != ecode::NotOpen;
  // An errno must not go through the table, whose numbers can mean other things: on Linux 5 is an
  // input/output error, but row 5 says "File access denied".
  if (!osError) return MessageForCode(code);
  return OsText(-code) + " : " + std::string(path);
}

// Unlike the test in FinishText, this one counts -101 and -103 too; 0 and -1005 give false.
bool IsLocalFileFault(int code) {
  // errno values and the file codes (-2 to -162) lie above -1000.
  return (code < 0 && code > -1000) || code == ecode::CantWrite;
}

std::string StatusText(int code) {
  if ((code < 4700 || code > 4723) && code != 4730) return {};
  // Codes that pass the range test may have no row, such as 4702 or 4730. A std::string must not
  // be built from null, so these give an empty text.
  const char* text = Lookup(code);
  return text ? text : std::string{};
}

// The position in the list is the type's number, so 3 gives Xmodem1K and reordering the entries
// would change the names. The bounds test comes before the cast, which would turn a negative type
// into a huge index.
std::string_view ProtocolTypeName(int type) {
  static constexpr std::array<std::string_view, 10> names{
      "None", "Xmodem", "XmodemCRC", "Xmodem1K", "Xmodem1KG",
      "Ymodem", "YmodemG", "Zmodem", "Kermit", "Ascii"};
  if (type < 0 || type >= static_cast<int>(names.size())) return "None";
  return names[static_cast<std::size_t>(type)];
}

std::string_view BlockCheckName(int method) {
  switch (method) {
    case 1: return "Checksum";
    case 2: return "Checksum2";
    case 3: return "Crc16";
    case 4: return "Crc32";
    case 5: return "CrcKermit";
    default: return "No check";
  }
}

}  // namespace q418::xmodem
