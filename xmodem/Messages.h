// Texts of the engine's finish, error and status codes, and the names the
// progress display shows for protocol types and block checks.
#pragma once

#include <string>
#include <string_view>

namespace q418::xmodem {

// Status codes the state machines set (the 4700 family).
namespace status {
inline constexpr int Ok = 4700;
inline constexpr int Handshaking = 4701;
inline constexpr int FileRejected = 4703;
inline constexpr int FileSkipped = 4707;
inline constexpr int Timeout = 4708;
inline constexpr int BadCheck = 4709;
inline constexpr int DuplicateBlock = 4711;
inline constexpr int ProtocolError = 4712;
inline constexpr int CancelRequested = 4713;
inline constexpr int EndOfFile = 4714;
inline constexpr int OutOfSequence = 4716;
inline constexpr int CarrierLost = 4717;
}  // namespace status

// Finish and error codes of the engine itself.
namespace ecode {
inline constexpr int DiskFull = -101;
inline constexpr int NotOpen = -103;
inline constexpr int NoComPort = -1005;
inline constexpr int NoTriggerSlot = -5001;
inline constexpr int NoSearchMask = -6002;
inline constexpr int NoFilesMatched = -6003;
inline constexpr int NoMaskFolder = -6004;
inline constexpr int Cancelled = -6005;
inline constexpr int FatalTimeout = -6006;
inline constexpr int Unrecoverable = -6007;
inline constexpr int TooManyErrors = -6008;
inline constexpr int SequenceError = -6009;
inline constexpr int NoFileName = -6010;
inline constexpr int FileRejected = -6011;
inline constexpr int CantWrite = -6012;
inline constexpr int CarrierLost = -6014;
}  // namespace ecode

// True for a finish code that a fault of the local file caused (a negative
// errno, a full disk, a write the engine could not make), as opposed to the
// line or the peer: trying the transfer again would meet it again.
bool IsLocalFileFault(int code);

// Table text for a code taken as a signed 16-bit value and looked up by its
// absolute value; otherwise the OS's text for it, with control characters
// turned to spaces and double spaces reduced.
std::string MessageForCode(int code);

// The text for a transfer's finish code. A local file-system error (the
// negative errno the file operations record) reads as the system's own text
// for that errno with the path, "<strerror> : <path>", never as the table's
// text that happens to share the number (EIO is not "File access denied");
// every other code reads as MessageForCode.
std::string FinishText(int code, std::string_view path);

// Table text for 4700..4723 and 4730; empty for other codes.
std::string StatusText(int code);

std::string_view ProtocolTypeName(int type);
std::string_view BlockCheckName(int method);

}  // namespace q418::xmodem
