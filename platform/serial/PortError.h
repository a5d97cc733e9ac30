// Error kinds of the serial port service, with the OS's own code and text kept
// beside them. ErrorKindFromErrno is the one place errno values are mapped.
#pragma once

#include <stdexcept>
#include <string>

namespace q418::platform {

enum class PortErrorKind {
  None,
  NoDevice,      // no such device (ENOENT, ENODEV at open), no mapping for the port number,
                 // or nobody answering at a network port's address
  InUse,         // another holder has the port (EBUSY, EWOULDBLOCK on the lock)
  NoPermission,  // EACCES, EPERM
  DeviceGone,    // EIO, ENXIO, EBADF, hang-up, a network connection that broke
  NotOpen,       // operation on a closed port
  BufferFull,    // output buffer lacks room
  Unsupported,   // baud rate or setting the device refuses
  Stopped,       // an open given up because the user asked to stop
  Other,
};

PortErrorKind ErrorKindFromErrno(int err);

// "Connection refused (errno 111)": the OS's text and its number, for messages.
std::string ErrnoText(int err);

// Whether a file-system call failed because the file system lacks the
// operation (a flag of a move, hard links) rather than for this file: shared
// folders of virtual machines and some network file systems have neither.
bool FileSystemLacksOperation(int err);

class EComPort : public std::runtime_error {
 public:
  EComPort(PortErrorKind kind, const std::string& message, int sysErrno = 0)
      : std::runtime_error(message), kind_(kind), errno_(sysErrno) {}
  PortErrorKind Kind() const { return kind_; }
  int SysErrno() const { return errno_; }

 private:
  PortErrorKind kind_;
  int errno_;
};

}  // namespace q418::platform
