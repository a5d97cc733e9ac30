// Enumerations shared by the transfer component and its engine.
#pragma once

#include <stdexcept>
#include <string>

namespace q418::xmodem {

enum class TProtocolType {
  ptNoProtocol, ptXmodem, ptXmodemCRC, ptXmodem1K, ptXmodem1KG,
  ptYmodem, ptYmodemG, ptZmodem, ptKermit, ptAscii
};
enum class TBlockCheckMethod { bcmNone, bcmChecksum, bcmChecksum2, bcmCrc16, bcmCrc32, bcmCrcK };
enum class TWriteFailAction { wfWriteNone, wfWriteFail, wfWriteRename, wfWriteAnyway, wfWriteResume };

// Raised by BeginTransmit/BeginReceive when no port is set (code -1005).
class ETransferProtocol : public std::runtime_error {
 public:
  ETransferProtocol(int code, const std::string& message)
      : std::runtime_error(message), Code(code) {}
  int Code;
};

}  // namespace q418::xmodem
