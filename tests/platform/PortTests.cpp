// TComPort end to end on pseudo-terminals: opening, termios, bytes both ways,
// the data-available event, losing the device, trace and presence.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/serial/ComPort.h"
#include "tests/support/OwnerRead.h"
#include "platform/serial/SerialDevice.h"
#include "tests/support/PtyPair.h"

namespace q418::platform {
namespace {

using namespace std::chrono_literals;
using q418::test::PtyPair;
using q418::test::WaitFor;
using q418::test::WaitQuietly;

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SetDevicePath(pty.SlaveName());
    port.SetBaud(115200);
    port.SetInSize(12500);
    port.SetOutSize(8192);
    port.OnPortClose = [this](TComPort&) { ++closeEvents; };
  }

  // Reads everything the owner reader has, running the event loop until `count` arrived.
  std::string OwnerRead(std::size_t count) { return q418::test::OwnerRead(port, count); }

  PtyPair pty;
  TComPort port;
  int closeEvents = 0;
};

std::string AllByteValues() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

TEST_F(PortTest, SecondOpenIsRefusedAsInUse) {
  port.SetOpen(true);
  ASSERT_TRUE(port.Open());
  TComPort other;
  other.SetDevicePath(pty.SlaveName());
  try {
    other.SetOpen(true);
    FAIL() << "second open succeeded";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Kind(), PortErrorKind::InUse);
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    EXPECT_NE(e.SysErrno(), 0);
  }
  EXPECT_FALSE(other.Open());
  port.SetOpen(false);
  EXPECT_EQ(closeEvents, 1);
  other.SetOpen(true);  // free again
  EXPECT_TRUE(other.Open());
}

TEST_F(PortTest, OpenFailuresNameTheirKind) {
  TComPort missing;
  missing.SetDevicePath("/dev/q418-no-such-device");
  try {
    missing.SetOpen(true);
    FAIL() << "opened a missing device";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Kind(), PortErrorKind::NoDevice);
    EXPECT_EQ(e.SysErrno(), ENOENT);
  }
  TComPort unmapped;
  unmapped.SetPortMap(PortMap());
  unmapped.SetComNumber(0);
  EXPECT_THROW(unmapped.SetOpen(true), EComPort);
  EXPECT_FALSE(unmapped.Open());
}

TEST_F(PortTest, FormerTermiosIsRestoredOnClose) {
  termios odd{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &odd), 0);
  odd.c_iflag |= ICRNL | IXON;
  odd.c_oflag |= OPOST | ONLCR;
  odd.c_lflag |= ECHO | ICANON;
  odd.c_cflag = (odd.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB;
  odd.c_cc[VMIN] = 3;
  odd.c_cc[VTIME] = 7;
  ::cfsetispeed(&odd, B2400);
  ::cfsetospeed(&odd, B2400);
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &odd), 0);
  ASSERT_EQ(::tcgetattr(pty.Slave(), &odd), 0);

  port.SetOpen(true);
  termios during{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(during.c_iflag & (ICRNL | IXON | IXOFF), 0u);
  EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(during.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B115200));
  port.SetOpen(false);

  termios after{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &after), 0);
  EXPECT_EQ(after.c_iflag, odd.c_iflag);
  EXPECT_EQ(after.c_oflag, odd.c_oflag);
  EXPECT_EQ(after.c_cflag, odd.c_cflag);
  EXPECT_EQ(after.c_lflag, odd.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], 3);
  EXPECT_EQ(after.c_cc[VTIME], 7);
  EXPECT_EQ(::cfgetispeed(&after), static_cast<speed_t>(B2400));
}

TEST_F(PortTest, EveryByteValuePassesBothWaysUnchanged) {
  pty.CloseSlave();
  port.SetOpen(true);
  const std::string all = AllByteValues() + AllByteValues();
  pty.Write(all);
  EXPECT_EQ(OwnerRead(all.size()), all);

  port.SendBytes(all);
  EXPECT_EQ(pty.Read(all.size()), all);
}

TEST_F(PortTest, OwnerReaderSeesEachByteOnce) {
  port.SetOpen(true);
  pty.Write("abc");
  EXPECT_EQ(OwnerRead(3), "abc");
  EXPECT_EQ(port.InBuffUsed(), 0u);
  EXPECT_THROW(port.ReadByte(), EComPort);
  pty.Write("de");
  EXPECT_EQ(OwnerRead(2), "de");
}

// The link's rule: one event for bytes that arrived together, a count of all
// unread bytes, and no new event for bytes left unread until more arrive.
TEST_F(PortTest, DataAvailableIsCoalescedAndReannouncedOnlyForNewBytes) {
  std::vector<std::size_t> counts;
  std::size_t takePerEvent = 1;
  port.OnTriggerAvail = [&](TComPort& sender, std::size_t count) {
    counts.push_back(count);
    for (std::size_t i = 0; i < takePerEvent && i < count; ++i) sender.ReadByte();
  };
  port.SetOpen(true);

  pty.Write("12");
  pty.Write("345");
  ASSERT_TRUE(WaitQuietly([&] { return port.InBuffUsed() == 5; }));
  ASSERT_TRUE(WaitFor([&] { return !counts.empty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(counts, std::vector<std::size_t>{5});

  // Four bytes stay unread: no event until further bytes come.
  EXPECT_FALSE(WaitFor([&] { return counts.size() > 1; }, 100ms));
  pty.Write("6");
  ASSERT_TRUE(WaitFor([&] { return counts.size() == 2; }));
  EXPECT_EQ(counts[1], 5u);  // 4 left over + 1 new

  takePerEvent = 100;
  pty.Write("7");
  ASSERT_TRUE(WaitFor([&] { return counts.size() == 3; }));
  EXPECT_EQ(counts[2], 5u);  // 4 left over + 1 new
  EXPECT_EQ(port.InBuffUsed(), 0u);
}

TEST_F(PortTest, FullRingStopsReadingWithoutLosingBytes) {
  port.SetInSize(16);
  port.SetOpen(true);
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('A' + i % 26);
  std::thread writer([&] { pty.Write(data); });
  std::string got = OwnerRead(data.size());
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(port.LineErrorCode(), 0);  // a pseudo-terminal keeps no counters
}

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(PortTest, FarSideClosingClosesThePortWithoutSpinning) {
  pty.CloseSlave();
  port.SetOpen(true);
  std::vector<PortUserEvent> told;
  port.Service().AddPortUser([&](PortUserEvent e) { told.push_back(e); });
  pty.Write("xy");
  ASSERT_TRUE(WaitQuietly([&] { return port.InBuffUsed() == 2; }));

  pty.CloseMaster();
  // Before the owner thread looks, the threads must be idle, not polling a hung-up device.
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = CpuSeconds();
  WaitQuietly([] { return false; }, 300ms);  // bounded observation window, nothing to wait for
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " s in " << wall << " s";

  ASSERT_TRUE(WaitFor([&] { return closeEvents == 1; }));
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(told, (std::vector<PortUserEvent>{PortUserEvent::Closing, PortUserEvent::Closed}));
  try {
    port.SendBytes("x");
    FAIL() << "sent on a closed port";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Kind(), PortErrorKind::NotOpen);
  }
  EXPECT_EQ(port.LineErrorCode(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(closeEvents, 1);  // once per close
}

TEST_F(PortTest, SendBytesIsAllOrNothing) {
  EXPECT_THROW(port.SendBytes("closed"), EComPort);
  port.SetOutSize(64);
  port.SetOpen(true);
  // Nobody reads the master, so the kernel fills and then the service buffer.
  std::string block(48, 'z');
  std::size_t queued = 0;
  try {
    for (int i = 0; i < 10000; ++i) {
      port.SendBytes(block);
      queued += block.size();
    }
    FAIL() << "output never filled";
  } catch (const EComPort& e) {
    EXPECT_EQ(e.Kind(), PortErrorKind::BufferFull);
  }
  EXPECT_EQ(pty.Read(queued, 10s).size(), queued);  // no partial block went out
  EXPECT_TRUE(pty.Read(1, 100ms).empty());
}

// What is queued when the port closes (a transfer's cancel sequence) is
// given up to a second to reach the line before the port lets go of it.
TEST_F(PortTest, ClosingLetsQueuedOutputReachTheLine) {
  port.SetOutSize(4096);
  port.SetOpen(true);
  // Nobody reads the master yet: the kernel fills, then the service buffer.
  const std::string block(256, 'q');
  std::size_t queued = 0;
  try {
    for (int i = 0; i < 10000; ++i) {
      port.SendBytes(block);
      queued += block.size();
    }
  } catch (const EComPort&) {
  }
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    got = pty.Read(queued, 5s);
  });
  const auto start = std::chrono::steady_clock::now();
  port.SetOpen(false);
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_EQ(got.size(), queued) << "queued output was thrown away on close";
  EXPECT_LT(took, 3s) << "the wait is bounded";

  // A line that never takes the output does not hold the close up for long.
  port.SetOpen(true);
  try {
    for (int i = 0; i < 10000; ++i) port.SendBytes(block);
  } catch (const EComPort&) {
  }
  const auto start2 = std::chrono::steady_clock::now();
  port.SetOpen(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 3s);
}

std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(PortTest, TraceDumpHoldsTheTrafficAndClosingWritesNothing) {
  std::string log = ::testing::TempDir() + "trace-" + std::to_string(::getpid()) + ".log";
  std::remove(log.c_str());
  port.SetLogName(log);
  port.SetLogSize(8192);
  port.SetOpen(true);
  port.SetLogging(TTraceLogState::tlOn);
  EXPECT_EQ(port.Logging(), TTraceLogState::tlOn);
  port.SendBytes("FILE PROG1.Q4I W\r\n");
  EXPECT_EQ(pty.Read(18).size(), 18u);
  pty.Write("OK\x1A");
  std::size_t taken = 0;
  port.OnTriggerAvail = [&](TComPort& p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++taken) p.ReadByte();
  };
  ASSERT_TRUE(WaitFor([&] { return taken == 3; }));
  port.Service().AddLogEntry("XModem", "", "txInitial");
  port.AddLogEntry("Com Version : 1.0.9.0");
  port.SetLogging(TTraceLogState::tlDump);
  EXPECT_EQ(port.Logging(), TTraceLogState::tlOff);

  std::string text = FileText(log);
  EXPECT_NE(text.find("46 49 4C 45 20"), std::string::npos) << text;  // "FILE " queued
  EXPECT_NE(text.find("4F 4B 1A"), std::string::npos) << text;        // the answer read
  EXPECT_NE(text.find("XModem"), std::string::npos);
  EXPECT_NE(text.find("txInitial"), std::string::npos);
  EXPECT_NE(text.find("Com Version : 1.0.9.0"), std::string::npos);
  EXPECT_LT(text.find("Queued"), text.find("Com Version"));  // oldest first

  // A failure dump must survive the close that follows it.
  port.SetLogging(TTraceLogState::tlOn);
  port.SendBytes("later");
  port.SetOpen(false);
  EXPECT_EQ(FileText(log), text);
  std::remove(log.c_str());
}

TEST_F(PortTest, PortPresentProbesTheMappedDevice) {
  PortMap map;
  map.SetOverride(5, pty.SlaveName());
  map.SetOverride(6, "/dev/q418-no-such-device");
  map.SetOverride(7, "/dev/null");  // opens, but is no serial device
  EXPECT_FALSE(TComPort::PortPresent(0, map));
  EXPECT_TRUE(TComPort::PortPresent(5, map));
  EXPECT_FALSE(TComPort::PortPresent(6, map));
  EXPECT_FALSE(TComPort::PortPresent(7, map));
  EXPECT_FALSE(TComPort::PortPresent(200, map));  // no mapping at all

  port.SetPortMap(map);
  port.SetDevicePath("");
  port.SetComNumber(5);
  port.SetOpen(true);
  EXPECT_TRUE(TComPort::PortPresent(5, map));  // in use counts as present
  EXPECT_TRUE(port.Open());
}

// A device the user may not open: present for the scan, but reported as not
// accessible (not as busy), and the open names the device and its group.
// As root the refusal is that of an unprivileged user, in a child process.
TEST_F(PortTest, RefusedOpenNamesTheDeviceAndItsGroup) {
  const std::string path = pty.SlaveName();
  ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const group* owner = ::getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  const std::string groupName = owner->gr_name;

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    PortMap map;
    map.SetOverride(5, path);
    std::string report = TComPort::PortProbe(5, map) == ProbeResult::NoPermission ? "probe ok\n"
                                                                                  : "probe wrong\n";
    try {
      MakeSerialDevice()->Open(path, DeviceSettings{}, {});
      report += "opened";
    } catch (const EComPort& e) {
      report += (e.Kind() == PortErrorKind::NoPermission ? "kind ok\n" : "kind wrong\n");
      report += e.what();
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report.rfind("probe ok\nkind ok\nNo permission to open " + path + ": ", 0), 0u)
      << report;
  EXPECT_NE(report.find("member of the device's group \"" + groupName + "\""), std::string::npos)
      << report;
  EXPECT_NE(report.find("usermod -aG " + groupName), std::string::npos) << report;
}

TEST_F(PortTest, DestructionClosesAnOpenPort) {
  std::vector<PortUserEvent> told;
  {
    TComPort temp;
    temp.SetDevicePath(pty.SlaveName());
    temp.SetOpen(true);
    temp.Service().AddPortUser([&](PortUserEvent e) { told.push_back(e); });
  }
  EXPECT_EQ(told, (std::vector<PortUserEvent>{PortUserEvent::Closing, PortUserEvent::Closed}));
  port.SetOpen(true);  // the lock went with it
  EXPECT_TRUE(port.Open());
}

}  // namespace
}  // namespace q418::platform
