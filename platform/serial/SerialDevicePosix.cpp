// POSIX termios implementation of SerialDevice (Linux: TIOCGICOUNT, eventfd).
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/serial/PortError.h"
#include "platform/PosixFd.h"
#include "platform/serial/PosixWait.h"
#include "platform/serial/SerialDevice.h"
#include "platform/serial/SerialDeviceKinds.h"

namespace q418::platform {
namespace {

std::string SysText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + ErrnoText(err);
}

// Serial devices belong to a group (Debian: "dialout") whose members may
// open them; a refused open says which group the user lacks.
std::string PermissionText(const std::string& path, int err) {
  // Stays empty when the file or its group entry cannot be looked up; the advice then names the
  // usual group instead.
  std::string groupName;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    std::array<char, 4096> buf{};
    struct group g{};
    struct group* found = nullptr;
    // The group's name points into buf, so it is copied while buf is still alive.
    if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      groupName = found->gr_name;
  }
  // Both variants leave their parenthesis open; the return statement closes it after "then log in
  // again".
  const std::string advice =
      groupName.empty()
          ? std::string("the device's group, usually \"dialout\" (sudo usermod -aG dialout $USER")
          : "the device's group \"" + groupName + "\" (sudo usermod -aG " + groupName + " $USER";
  return SysText("No permission to open", path, err) + ". The user needs to be a member of " +
         advice + ", then log in again)";
}

speed_t SpeedFor(std::uint32_t baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      // 0 is also B0, which tells a terminal to hang up, so the caller must refuse it instead of
      // setting it as a speed.
      return 0;
  }
}

// O_NONBLOCK keeps the open from waiting for carrier and makes later reads and writes return at
// once. O_NOCTTY keeps the tty from becoming the controlling terminal, and O_CLOEXEC keeps it out
// of programs started from here.
UniqueFd OpenRaw(const std::string& path, int& err) {
  int fd =
      RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  err = fd < 0 ? errno : 0;
  return UniqueFd(fd);
}

// Another holder of the lock means the port is in use.
bool LockExclusive(int fd, int& err) {
  // flock locks belong to the open file description, so a second open within the same process is
  // refused too. LOCK_NB turns waiting for the holder into EWOULDBLOCK, which maps to InUse.
  int r = RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  err = r < 0 ? errno : 0;
  return r == 0;
}

// One local tty, held open under an exclusive lock. A valid fd_ is what counts as open: Open works
// on local variables and fills the members only after its last step that can fail, and Close
// empties the descriptors again. saved_ holds the settings to put back, applied_ the ones in
// force.
class PosixSerialDevice final : public SerialDevice {
 public:
  ~PosixSerialDevice() override { Close(); }

  void Open(const std::string& path, const DeviceSettings& s, const OpenLimits&) override {
    if (fd_.Valid()) throw EComPort(PortErrorKind::Other, "Port already open: " + path_);
    int err = 0;
    // The descriptor stays local until the end of Open, so IsOpen remains false when a step
    // throws.
    UniqueFd fd = OpenRaw(path, err);
    if (!fd.Valid()) {
      PortErrorKind kind = ErrorKindFromErrno(err);
      if (kind == PortErrorKind::NoPermission)
        throw EComPort(kind, PermissionText(path, err), err);
      // EBUSY arrives here when another opener has set TIOCEXCL on the tty; a holder that only
      // took the lock is met at LockExclusive.
      std::string what = kind == PortErrorKind::InUse ? "Port in use:" : "Cannot open";
      throw EComPort(kind, SysText(what, path, err), err);
    }
    if (!LockExclusive(fd.Get(), err)) {
      throw EComPort(ErrorKindFromErrno(err),
                     SysText("Port in use (another program holds it):", path, err), err);
    }
    termios saved{};
    // Doubles as the test for a terminal: an ordinary file fails with ENOTTY and is reported as
    // Unsupported.
    if (::tcgetattr(fd.Get(), &saved) != 0) {
      err = errno;
      throw EComPort(err == ENOTTY ? PortErrorKind::Unsupported : ErrorKindFromErrno(err),
                     SysText("Not a serial device:", path, err), err);
    }
    // Only this copy is edited below, so unsupported data bits, parity or baud rate are refused
    // before the device has been changed.
    termios t = saved;
    ::cfmakeraw(&t);
    // Software flow control and character translation would swallow or alter data: with IXON set,
    // the bytes 0x11 and 0x13 would act as start and stop instead of being sent through.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP |
                                        INPCK | PARMRK);
    // Without IGNBRK a break on the line would be read as a zero byte.
    t.c_iflag |= IGNBRK;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The size, parity and stop bits must be cleared first, as the switches below only add flags
    // to what the device had before. Clearing CRTSCTS turns hardware flow control off.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL makes the tty ignore the carrier line, so a drop in carrier does not hang up the
    // port; CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    switch (s.dataBits) {
      case 5:
        t.c_cflag |= CS5;
        break;
      case 6:
        t.c_cflag |= CS6;
        break;
      case 7:
        t.c_cflag |= CS7;
        break;
      case 8:
        t.c_cflag |= CS8;
        break;
      default:
        throw EComPort(PortErrorKind::Unsupported,
                       "Unsupported data bits: " + std::to_string(s.dataBits));
    }
    switch (s.parity) {
      case 'N':
        break;
      case 'O':
        t.c_cflag |= PARENB | PARODD;
        break;
      case 'E':
        t.c_cflag |= PARENB;
        break;
      case 'M':
        // CMSPAR makes the parity bit constant: with PARODD it is always 1 (mark), without it
        // always 0 (space).
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
      case 'S':
        t.c_cflag |= PARENB | CMSPAR;
        break;
      default:
        throw EComPort(PortErrorKind::Unsupported, std::string("Unsupported parity: ") + s.parity);
    }
    // Any other value than 2 gives one stop bit.
    if (s.stopBits == 2) t.c_cflag |= CSTOPB;
    // With O_NONBLOCK and VMIN 1 a read that finds nothing fails with EAGAIN;
    // with VMIN 0 it would return 0, which cannot be told from a hang-up (an
    // input discard between the wait and the read would close the port).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t speed = SpeedFor(s.baud);
    if (speed == 0)
      throw EComPort(PortErrorKind::Unsupported,
                     "Unsupported baud rate: " + std::to_string(s.baud));
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (RetryEintr([&] { return ::tcsetattr(fd.Get(), TCSANOW, &t); }) != 0) {
      err = errno;
      throw EComPort(ErrorKindFromErrno(err), SysText("Cannot set line settings of", path, err),
                     err);
    }
    // Keeps out other openers that do not take the lock (root is not kept out).
    ::ioctl(fd.Get(), TIOCEXCL);
    // A pseudo-terminal has no modem lines: that failure is expected and harmless.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ::ioctl(fd.Get(), s.dtr ? TIOCMBIS : TIOCMBIC, &dtr);
    ::ioctl(fd.Get(), s.rts ? TIOCMBIS : TIOCMBIC, &rts);
    ::tcflush(fd.Get(), TCIOFLUSH);

    // Reader and writer get separate events, so that one thread cannot drain a wake-up meant for
    // the other. They are non-blocking, so a drain that finds the count already at zero returns
    // instead of hanging.
    UniqueFd readWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    UniqueFd writeWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!readWake.Valid() || !writeWake.Valid()) {
      // Saved first, because the tcsetattr that restores the old settings can change errno.
      err = errno;
      ::tcsetattr(fd.Get(), TCSANOW, &saved);
      throw EComPort(PortErrorKind::Other, SysText("Cannot create wake-up events for", path, err),
                     err);
    }
    saved_ = saved;
    // SetInputWakeThreshold edits this copy later, so it must match what the device was given.
    applied_ = t;
    path_ = path;
    fd_ = std::move(fd);
    readWake_ = std::move(readWake);
    writeWake_ = std::move(writeWake);
  }

  void Close() override {
    // Makes a second call harmless, such as the destructor's after an explicit Close.
    if (!fd_.Valid()) return;
    // Fails with EIO when the device has gone; nothing is left to restore then.
    ::ioctl(fd_.Get(), TIOCNXCL);
    // Needs the descriptor, so it comes before the Reset that also gives up the lock.
    RetryEintr([&] { return ::tcsetattr(fd_.Get(), TCSANOW, &saved_); });
    fd_.Reset();
    readWake_.Reset();
    writeWake_.Reset();
  }

  bool IsOpen() const override { return fd_.Valid(); }

  IoResult Read(std::span<std::uint8_t> into) override {
    // A result of 0 passes through as bytes 0 with err 0, which callers take as a hang-up; nothing
    // waiting comes back as EAGAIN.
    ssize_t n = RetryEintr([&] { return ::read(fd_.Get(), into.data(), into.size()); });
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
  }

  IoResult Write(std::span<const std::uint8_t> bytes) override {
    // May take fewer bytes than given, so the caller must go on from the returned count; a full
    // kernel queue fails with EAGAIN.
    ssize_t n = RetryEintr([&] { return ::write(fd_.Get(), bytes.data(), bytes.size()); });
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
  }

  WaitResult WaitInput(bool wantInput) override {
    // An event mask of 0 still lets poll report a hang-up or an error.
    return Wait(wantInput ? POLLIN : 0, readWake_.Get());
  }

  WaitResult WaitOutput() override { return Wait(POLLOUT, writeWake_.Get()); }

  // Only the wake event is watched: the device's wait queue would wake the
  // thread for every byte that arrives.
  WaitResult RestReader(std::chrono::nanoseconds duration) override {
    return RestOrWake(readWake_.Get(), duration);
  }

  // VMIN with VTIME 0: poll reports input once VMIN bytes wait, while a
  // non-blocking read still returns what is there. VMIN holds at most 255.
  void SetInputWakeThreshold(std::size_t bytes) override {
    // A threshold of 0 becomes 1 and 1000 becomes 255; a larger block therefore wakes the reader
    // before all of it is there.
    const auto vmin = static_cast<cc_t>(std::clamp<std::size_t>(bytes, 1, 255));
    // An unchanged threshold costs no system call.
    if (!fd_.Valid() || applied_.c_cc[VMIN] == vmin) return;
    // Put back on failure so that applied_ keeps describing the device and a later call with the
    // same threshold tries again.
    const cc_t before = applied_.c_cc[VMIN];
    applied_.c_cc[VMIN] = vmin;
    // Fails only on a device that has gone; the wait then ends in a hang-up.
    if (RetryEintr([&] { return ::tcsetattr(fd_.Get(), TCSANOW, &applied_); }) != 0)
      applied_.c_cc[VMIN] = before;
  }

  void Wake(WaitChannel channel) override {
    // Posted to the event of one channel only; the other thread sleeps on.
    PostWake(channel == WaitChannel::Reader ? readWake_.Get() : writeWake_.Get());
  }

  std::size_t KernelOutputQueued() const override {
    int n = 0;
    if (::ioctl(fd_.Get(), TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  std::size_t KernelInputQueued() const override {
    int n = 0;
    if (::ioctl(fd_.Get(), TIOCINQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  void FlushInput() override { ::tcflush(fd_.Get(), TCIFLUSH); }
  void FlushOutput() override { ::tcflush(fd_.Get(), TCOFLUSH); }

  std::optional<LineCounters> Counters() const override {
    serial_icounter_struct ic{};
    if (::ioctl(fd_.Get(), TIOCGICOUNT, &ic) != 0) return std::nullopt;
    LineCounters c;
    c.bufOverrun = static_cast<std::uint32_t>(ic.buf_overrun);
    c.overrun = static_cast<std::uint32_t>(ic.overrun);
    c.parity = static_cast<std::uint32_t>(ic.parity);
    c.frame = static_cast<std::uint32_t>(ic.frame);
    c.brk = static_cast<std::uint32_t>(ic.brk);
    return c;
  }

  bool CarrierDetect() const override {
    int lines = 0;
    // A pseudo-terminal has no modem lines, so it reports no carrier.
    if (::ioctl(fd_.Get(), TIOCMGET, &lines) != 0) return false;
    return (lines & TIOCM_CD) != 0;
  }

 private:
  WaitResult Wait(short events, int wakeFd) { return WaitOrWake(fd_.Get(), events, wakeFd); }

  UniqueFd fd_;
  UniqueFd readWake_;
  UniqueFd writeWake_;
  termios saved_{};
  termios applied_{};  // the settings in force; VMIN follows SetInputWakeThreshold
  std::string path_;
};

}  // namespace

std::unique_ptr<SerialDevice> MakeLocalSerialDevice() {
  return std::make_unique<PosixSerialDevice>();
}

// Goes through the same open and lock as Open, but changes no line settings. The terminal test
// comes before the lock, so an ordinary file gives Absent even when someone has it locked.
ProbeResult ProbeLocalDevice(const std::string& path) {
  int err = 0;
  UniqueFd fd = OpenRaw(path, err);
  if (!fd.Valid()) {
    switch (ErrorKindFromErrno(err)) {
      case PortErrorKind::InUse:
        return ProbeResult::InUse;
      case PortErrorKind::NoPermission:
        return ProbeResult::NoPermission;
      // Every other failure counts as Absent, including a device that exists but answers with an
      // I/O error.
      default:
        return ProbeResult::Absent;
    }
  }
  termios t{};
  if (::tcgetattr(fd.Get(), &t) != 0) return ProbeResult::Absent;  // not a terminal device
  if (!LockExclusive(fd.Get(), err)) return ProbeResult::InUse;
  return ProbeResult::Opens;
}

std::string ExecutableDir() {
  std::array<char, PATH_MAX> buf{};
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string p(buf.data(), static_cast<std::size_t>(n));
  auto slash = p.rfind('/');
  // "/opt/app/prog" gives "/opt/app"; for "/prog" the slash is at 0 and is kept, giving "/"
  // instead of an empty string.
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace q418::platform
