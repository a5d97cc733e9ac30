// Engine throughput on a paced 115200-baud line: the component sends a file
// to a receiver that acknowledges each block at once; the data phase (first
// byte of block 1 to the ACK of the last block) is compared with the
// XMODEM-1K ceiling, 1030 byte times per block (1029 out, 1 back).
//
// usage: xmodem_paced [kilobytes=256] [baud=115200]
#include <QCoreApplication>
#include <QTimer>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "platform/serial/ComPort.h"
#include "sim/Relay.h"
#include "xmodem/TransferProtocol.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::size_t kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::uint32_t baud = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 115200;
  const std::size_t blocks = kb;  // 1024-byte blocks

  const auto dir = std::filesystem::temp_directory_path() / "q418-xmodem-bench";
  std::filesystem::create_directories(dir);
  const auto file = dir / "SRC.BIN";
  {
    std::vector<char> data(blocks * 1024);
    std::mt19937 gen(1);
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  q418::sim::RelayOptions opts;
  opts.baud = baud;
  q418::sim::Relay relay(opts);
  relay.Start();
  q418::platform::TComPort port;
  port.SetDevicePath(relay.PathA());
  port.SetBaud(baud);
  port.SetOpen(true);
  q418::xmodem::TTransferProtocol proto;
  proto.SetComPort(&port.Service());
  proto.SetProtocolType(q418::xmodem::TProtocolType::ptXmodem1K);
  int finish = 1;
  bool done = false;
  proto.OnProtocolFinish = [&](q418::xmodem::TTransferProtocol&, int code) {
    finish = code;
    done = true;
  };

  // Bytes that come before the start are discarded: start, then prompt.
  proto.SetFileMask(file.string());
  proto.BeginTransmit();

  // The receiver on side B: 'C', then ACK every complete block and the EOT.
  std::atomic<bool> stop{false};
  Clock::time_point firstByte{}, lastAck{};
  std::thread peer([&] {
    const int fd = ::open(relay.PathB().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    const std::uint8_t c = 'C', ack = 0x06;
    (void)::write(fd, &c, 1);
    std::size_t inBlock = 0, got = 0;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[2048];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (inBlock == 0) {
          if (buf[i] == 0x02) {
            if (got == 0) firstByte = Clock::now();
            inBlock = 1029;
          } else if (buf[i] == 0x04) {
            (void)::write(fd, &ack, 1);
          }
        }
        if (inBlock > 0 && --inBlock == 0) {
          (void)::write(fd, &ack, 1);
          if (++got == blocks) lastAck = Clock::now();
        }
      }
    }
    ::close(fd);
  });

  // Sleep in the event loop between events: a spinning owner would take a
  // core from the port's threads.
  QTimer::singleShot(600000, [&] { done = true; });
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  stop = true;
  peer.join();
  std::filesystem::remove_all(dir);

  const double byteTime = 10.0 / baud;
  const double measured = std::chrono::duration<double>(lastAck - firstByte).count() + byteTime;
  const double ceiling = blocks * 1030 * byteTime;
  std::printf("blocks %zu  baud %u  finish %d\n", blocks, baud, finish);
  std::printf("data phase %.3f s  ceiling %.3f s  efficiency %.1f %%\n", measured, ceiling,
              100.0 * ceiling / measured);
  return finish == 0 ? 0 : 1;
}
