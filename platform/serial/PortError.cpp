#include "platform/serial/PortError.h"

#include <cerrno>
#include <cstring>

namespace q418::platform {

std::string ErrnoText(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

PortErrorKind ErrorKindFromErrno(int err) {
  switch (err) {
    case 0:
      return PortErrorKind::None;
    case ENOENT:
    case ENODEV:  // at open: no driver behind the device node
    case ECONNREFUSED:  // a network port: nobody listens at the address
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return PortErrorKind::NoDevice;
    case EBUSY:
    case EWOULDBLOCK:
      return PortErrorKind::InUse;
    case EACCES:
    case EPERM:
      return PortErrorKind::NoPermission;
    case EIO:
    case ENXIO:
    case EBADF:
    case ECONNRESET:  // a network port's connection broke
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
      return PortErrorKind::DeviceGone;
    default:
      return PortErrorKind::Other;
  }
}

bool FileSystemLacksOperation(int err) {
  switch (err) {
    case EINVAL:      // a flag of renameat2 the file system does not know
    case ENOSYS:      // a kernel without the call
    case EOPNOTSUPP:  // (ENOTSUP)
    case EPERM:       // link(): "the file system does not support hard links"
      return true;
    default:
      return false;
  }
}

}  // namespace q418::platform
