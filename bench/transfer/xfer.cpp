// q418xfer: one XMODEM-1K transfer by our engine (TTransferProtocol on a
// TComPort) with whatever peer has the other end of DEVICE, e.g. lrzsz's
// rx/sx on the other side of an unpaced relay. Same port settings as the
// device link (8 KiB output, 12500-byte input buffer, CRC-16, 1 KiB blocks).
//   q418xfer send DEVICE FILE     transmit FILE
//   q418xfer send --start-on-input DEVICE FILE
//                                 open the port, start when the first byte
//                                 comes (a receiver that was there first)
//   q418xfer recv DEVICE FILE     receive into FILE (a path)
// Prints "result CODE wall_ms W cpu_ms C errors E bytes B" and exits 0 on
// success, 1 on a failed transfer, 2 on a usage or port error.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/serial/ComPort.h"
#include "xmodem/TransferProtocol.h"

namespace {

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool onInput = argc == 5 && std::strcmp(argv[1], "send") == 0 &&
                       std::strcmp(argv[2], "--start-on-input") == 0;
  if ((argc != 4 && !onInput) ||
      (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "recv") != 0)) {
    std::fprintf(stderr, "usage: q418xfer send [--start-on-input]|recv DEVICE FILE\n");
    return 2;
  }
  if (onInput) {
    argv[2] = argv[3];
    argv[3] = argv[4];
  }
  QCoreApplication app(argc, argv);
  const bool send = std::strcmp(argv[1], "send") == 0;
  const std::string file = argv[3];

  q418::platform::TComPort port;
  port.SetOutSize(8192);
  port.SetInSize(12500);
  port.SetDevicePath(argv[2]);
  port.SetComNumber(1);
  port.SetBaud(115200);
  try {
    port.SetOpen(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "q418xfer: %s\n", e.what());
    return 2;
  }

  q418::xmodem::TTransferProtocol protocol;
  protocol.SetComPort(&port.Service());
  protocol.SetBlockCheckMethod(q418::xmodem::TBlockCheckMethod::bcmCrc16);
  protocol.SetProtocolType(q418::xmodem::TProtocolType::ptXmodem1K);
  int result = 1;
  protocol.OnProtocolFinish = [&](q418::xmodem::TTransferProtocol&, int code) {
    result = code;
    QTimer::singleShot(0, &app, [&app] { app.quit(); });
  };

  QElapsedTimer wall;
  const double cpu0 = ProcessCpuMs();
  wall.start();
  if (send && onInput) {
    protocol.SetFileMask(file);
    // The flag lives out here: the port may call a copy of the handler.
    static bool started = false;
    port.OnTriggerAvail = [&app, &protocol](q418::platform::TComPort&, std::size_t) {
      if (started) return;
      started = true;
      QTimer::singleShot(0, &app, [&protocol] { protocol.BeginTransmit(); });
    };
  } else if (send) {
    protocol.SetFileMask(file);
    protocol.BeginTransmit();
  } else {
    const auto slash = file.rfind('/');
    protocol.SetDestinationDirectory(slash == std::string::npos ? "." : file.substr(0, slash));
    protocol.SetFileName(file);
    protocol.BeginReceive();
  }
  app.exec();
  const double wallMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;
  const double cpuMs = ProcessCpuMs() - cpu0;
  std::printf("result %d wall_ms %.1f cpu_ms %.1f errors %u bytes %lld\n", result, wallMs, cpuMs,
              protocol.ErrorTotal(), static_cast<long long>(protocol.FileBytes()));
  if (result != 0) {
    std::fprintf(stderr, "q418xfer: %s\n",
                 q418::xmodem::TTransferProtocol::MessageForCode(result).c_str());
  }
  port.SetOpen(false);
  return result == 0 ? 0 : 1;
}
