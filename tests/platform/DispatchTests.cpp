// The engine's side of the port service on a pseudo-terminal: attached step
// procedures, the dispatch reader beside the owner reader, timers and watches.
#include <array>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/serial/ComPort.h"
#include "platform/serial/ComPortImpl.h"
#include "tests/platform/ForwardingDevice.h"
#include "tests/support/PtyPair.h"

namespace q418::platform {
namespace {

using namespace std::chrono_literals;
using q418::test::PtyPair;
using q418::test::WaitFor;
using q418::test::WaitQuietly;

struct Seen {
  TriggerEvent kind;
  TriggerHandle handle;
  int arg;
  bool operator==(const Seen&) const = default;
};

// Records what the step procedure is called with; thread-safe.
class StepLog {
 public:
  void Add(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }
  std::vector<Seen> Get() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t CountOf(TriggerEvent kind, TriggerHandle handle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Seen& s : seen_) n += s.kind == kind && s.handle == handle;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pty.CloseSlave();
    port.SetDevicePath(pty.SlaveName());
    port.SetInSize(12500);
    port.SetOutSize(8192);
    port.SetOpen(true);
  }

  PtyPair pty;
  TComPort port;
  PortService& svc = port.Service();
};

TEST_F(DispatchTest, OwnerAndDispatchReaderEachSeeEveryByte) {
  std::mutex mu;
  std::string dispatchGot;
  svc.SetAvailThreshold(1);
  int id = svc.AttachHandler([&](TriggerEvent kind, TriggerHandle, int) {
    if (kind != TriggerEvent::Avail) return;
    std::string chunk;
    while (svc.ByteReady()) chunk += static_cast<char>(svc.ReadByte());
    std::lock_guard lock(mu);
    dispatchGot += chunk;
  });
  ASSERT_GT(id, 0);
  const std::string data = "hello, two readers";
  pty.Write(data);
  ASSERT_TRUE(WaitQuietly([&] {
    std::lock_guard lock(mu);
    return dispatchGot.size() == data.size();
  }));
  EXPECT_EQ(dispatchGot, data);
  // The dispatch reader took most, so the ring dropped the bytes: the owner has none left.
  EXPECT_EQ(port.InBuffUsed(), 0u);
  EXPECT_EQ(svc.InputUsed(), 0u);
  svc.DetachHandler(id);

  // Without the step, the owner reader gets the bytes, and the dispatch reader still sees them.
  pty.Write("tail");
  ASSERT_TRUE(WaitQuietly([&] { return port.InBuffUsed() == 4; }));
  EXPECT_TRUE(svc.ByteReady());
  std::string owner;
  while (port.InBuffUsed() > 0) owner += static_cast<char>(port.ReadByte());
  EXPECT_EQ(owner, "tail");
  EXPECT_FALSE(svc.ByteReady());
}

// Neither reader has taken them: both are told of the same unread bytes.
TEST_F(DispatchTest, BothReadersAreToldOfTheSameUnreadBytes) {
  StepLog log;
  std::vector<std::size_t> ownerCounts;
  port.OnTriggerAvail = [&](TComPort&, std::size_t count) { ownerCounts.push_back(count); };
  pty.Write("12345");
  // All five in the ring before either reader is told, however the line split them.
  ASSERT_TRUE(WaitQuietly([&] { return svc.InputUsed() == 5; }));
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) { log.Add({kind, h, arg}); });
  ASSERT_TRUE(WaitFor([&] { return !ownerCounts.empty() && !log.Get().empty(); }));
  EXPECT_EQ(ownerCounts, std::vector<std::size_t>{5});
  EXPECT_EQ(log.Get().front(), (Seen{TriggerEvent::Avail, 0, 5}));

  EXPECT_EQ(port.ReadByte(), '1');
  EXPECT_EQ(port.ReadByte(), '2');
  EXPECT_EQ(svc.InputUsed(), 3u);  // the ring dropped what the owner took
  EXPECT_EQ(svc.ReadByte(), '3');  // the dispatch reader continues from there
  EXPECT_EQ(port.InBuffUsed(), 2u);
  EXPECT_EQ(port.ReadByte(), '4');
}

// A block is taken at once: no more than asked, in order, the rest kept.
TEST_F(DispatchTest, ReadBytesTakesWhatWaitsUpToTheSpan) {
  pty.Write("abcdefg");
  ASSERT_TRUE(WaitQuietly([&] { return svc.InputUsed() == 7; }));
  std::array<std::uint8_t, 4> buf{};
  ASSERT_EQ(svc.ReadBytes(buf), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abcd");
  ASSERT_EQ(svc.ReadBytes(buf), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "efg");
  EXPECT_EQ(svc.ReadBytes(buf), 0u);
  EXPECT_FALSE(svc.ByteReady());
}

TEST_F(DispatchTest, StepThatTakesNothingWaitsForNewBytes) {
  StepLog log;
  std::atomic<bool> take{false};
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) {
    log.Add({kind, h, arg});
    // Only data calls take: the timer's call may still be running when the
    // test, having seen it logged, switches `take` on.
    if (kind == TriggerEvent::Avail && take.load()) {
      while (svc.ByteReady()) svc.ReadByte();
    }
  });
  pty.Write("ab");
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Avail, 0) >= 1; }));
  // Not called again for the same two bytes (a second timer proves time has passed).
  TriggerHandle timer = svc.CreateTimer();
  svc.ArmTimer(timer, 2);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, timer) == 1; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Avail, 0), 1u);

  take = true;
  pty.Write("c");
  ASSERT_TRUE(
      WaitQuietly([&] { return !svc.ByteReady() && log.CountOf(TriggerEvent::Avail, 0) == 2; }));
  EXPECT_EQ(log.Get().back(), (Seen{TriggerEvent::Avail, 0, 3}));
}

// The reader wakes the step for data only once the dispatch reader's unread
// bytes reach the threshold; a lower threshold takes effect on bytes already
// there, and timers are not held back by bytes that never come.
TEST_F(DispatchTest, StepWaitsForTheAvailThreshold) {
  StepLog log;
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) {
    log.Add({kind, h, arg});
    if (kind == TriggerEvent::Avail) {
      while (svc.ByteReady()) svc.ReadByte();
    }
  });
  svc.SetAvailThreshold(10);
  pty.Write("1234");
  TriggerHandle timer = svc.CreateTimer();
  svc.ArmTimer(timer, 2);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, timer) == 1; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Avail, 0), 0u);

  pty.Write("567890");
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Avail, 0) == 1; }));
  EXPECT_EQ(log.Get().back(), (Seen{TriggerEvent::Avail, 0, 10}));

  pty.Write("abc");
  svc.ArmTimer(timer, 2);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, timer) == 2; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Avail, 0), 1u);
  // No new byte: the lowered threshold alone calls the step, also while the
  // reader sleeps for the rest of the ten.
  svc.SetAvailThreshold(2);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Avail, 0) == 2; }));
  EXPECT_EQ(log.Get().back(), (Seen{TriggerEvent::Avail, 0, 3}));
}

// A threshold above what the ring can hold would never be reached, since the
// reader stops at a full ring: a full ring calls the step.
TEST_F(DispatchTest, ThresholdAboveTheRingIsReachedByAFullRing) {
  port.SetOpen(false);
  port.SetInSize(64);
  port.SetOpen(true);
  StepLog log;
  std::mutex mu;
  std::string got;
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) {
    log.Add({kind, h, arg});
    std::lock_guard lock(mu);
    while (svc.ByteReady()) got += static_cast<char>(svc.ReadByte());
  });
  svc.SetAvailThreshold(1029);
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += static_cast<char>('a' + i % 26);
  pty.Write(sent);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Avail, 0) >= 1; }));
  EXPECT_EQ(log.Get().front(), (Seen{TriggerEvent::Avail, 0, 64}));
  // What is left over never fills the ring again: a lower threshold takes it.
  ASSERT_TRUE(WaitQuietly([&] {
    std::lock_guard lock(mu);  // the step holds it while it reads
    return got.size() == 3 * 64;
  }));
  EXPECT_LT(svc.InputUsed(), 64u);
  svc.SetAvailThreshold(1);
  ASSERT_TRUE(WaitQuietly([&] {
    std::lock_guard lock(mu);
    return got.size() == sent.size();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, sent);
}

// An owner that takes an announcement and leaves the bytes unread is told of
// later bytes again, also when nothing more arrives to carry the news, and
// with or without a step attached; nothing is lost, and reading brings the
// announcements back at once.
TEST_F(DispatchTest, BytesTheOwnerLeavesUnreadAreAnnouncedAgain) {
  for (bool withStep : {false, true}) {
    SCOPED_TRACE(withStep ? "step attached" : "no step");
    std::vector<std::size_t> counts;
    port.OnTriggerAvail = [&](TComPort&, std::size_t count) { counts.push_back(count); };
    int id = withStep ? svc.AttachHandler([](TriggerEvent, TriggerHandle, int) {}) : 0;
    pty.Write("ab");
    ASSERT_TRUE(WaitFor([&] { return counts.size() == 1; }));
    EXPECT_EQ(counts[0], 2u);
    pty.Write("cd");
    ASSERT_TRUE(WaitFor([&] { return counts.size() == 2; }));
    EXPECT_EQ(counts[1], 4u);

    std::string got;
    while (port.InBuffUsed() > 0) got += static_cast<char>(port.ReadByte());
    EXPECT_EQ(got, "abcd");
    pty.Write("e");
    ASSERT_TRUE(WaitFor([&] { return counts.size() == 3; }));
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(port.ReadByte(), 'e');
    if (id != 0) svc.DetachHandler(id);
  }
}

// Bytes a step took are not the owner's: the owner thread is not woken for
// them (once per block during a transfer), only for bytes left unread.
TEST(PortOwnerWakeUps, OnlyForBytesNoStepTook) {
  PtyPair pty;
  pty.CloseSlave();
  std::atomic<int> posts{0};
  ComPortImpl impl(OwnerSink{[&] { ++posts; }, [](std::uint64_t) {}});
  impl.Open(OpenParams{pty.SlaveName(), DeviceSettings{}});
  std::atomic<std::size_t> taken{0};
  int id = impl.AttachHandler([&](TriggerEvent kind, TriggerHandle, int) {
    std::array<std::uint8_t, 64> buf{};
    if (kind == TriggerEvent::Avail) taken += impl.ReadBytes(buf);
  });
  for (const char* chunk : {"abc", "def", "ghi"}) {
    pty.Write(chunk);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitQuietly([&] { return taken.load() == 9; }));
  std::this_thread::sleep_for(100ms);  // more than a tick, for a held-back post
  EXPECT_EQ(posts.load(), 0);

  impl.DetachHandler(id);
  pty.Write("j");
  ASSERT_TRUE(WaitQuietly([&] { return posts.load() == 1; }));
  EXPECT_EQ(impl.TakeAvailAnnouncement(), std::optional<std::size_t>(1));
  EXPECT_EQ(impl.OwnerTake(), std::optional<std::uint8_t>('j'));
  impl.Close();
}

// Output queued by the owner and by a step at the same time, while the far end
// reads slowly, leaves whole and in each thread's order, whether the queuing
// thread wrote it at once or left it to the writer thread.
TEST_F(DispatchTest, OutputKeepsOrderWhoeverWritesIt) {
  constexpr int kChunks = 400;
  auto chunk = [](char who, int i) {
    std::string c = who + std::to_string(i) + ":";
    c.append(static_cast<std::size_t>(1 + (i * 37) % 300), who);
    return c + "\n";
  };
  auto sendAll = [&](char who) {
    for (int i = 0; i < kChunks; ++i) {
      const std::string c = chunk(who, i);
      std::vector<std::uint8_t> bytes(c.begin(), c.end());
      // All or nothing: wait for room when the buffer is full.
      while (!svc.SendBytes(bytes)) std::this_thread::sleep_for(100us);
    }
  };
  std::size_t total = 0;
  for (int i = 0; i < kChunks; ++i) total += chunk('O', i).size() + chunk('D', i).size();

  std::atomic<bool> stepDone{false};
  TriggerHandle go = svc.CreateTimer();
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int) {
    if (kind != TriggerEvent::Timer || h != go) return;
    sendAll('D');
    stepDone = true;
  });
  std::string got;
  std::thread farEnd([&] {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (got.size() < total && std::chrono::steady_clock::now() < end) {
      got += pty.Read(512, 20ms);
      std::this_thread::sleep_for(1ms);  // a slow line: the kernel's queue fills
    }
  });
  svc.ArmTimer(go, 0);
  sendAll('O');
  farEnd.join();
  ASSERT_TRUE(WaitQuietly([&] { return stepDone.load(); }));
  ASSERT_EQ(got.size(), total);
  std::map<char, int> next;
  std::size_t pos = 0;
  while (pos < got.size()) {
    const std::size_t eol = got.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = got.substr(pos, eol + 1 - pos);
    const char who = line[0];
    ASSERT_TRUE(who == 'O' || who == 'D') << line;
    ASSERT_EQ(line, chunk(who, next[who]));
    ++next[who];
    pos = eol + 1;
  }
  EXPECT_EQ(next['O'], kChunks);
  EXPECT_EQ(next['D'], kChunks);
  EXPECT_EQ(svc.OutputUsed(), 0u);
  EXPECT_EQ(svc.OutputFree(), 8192u);
}

// Discarded output never reaches the line, and what is queued after the
// discard goes out whole, after anything the kernel had taken already.
TEST_F(DispatchTest, DiscardedOutputStaysOffTheLine) {
  std::vector<std::uint8_t> fill(1024, 'A');
  // Fill the kernel while nobody reads the far end; the last pieces stay queued.
  while (WaitQuietly([&] { return svc.OutputFree() >= 8192; }, 200ms)) {
    ASSERT_TRUE(svc.SendBytes(fill));
  }
  std::vector<std::uint8_t> dropped(4000, 'B');
  ASSERT_TRUE(svc.SendBytes(dropped));
  svc.DiscardOutput();
  EXPECT_EQ(svc.OutputFree(), 8192u);
  const std::string after = "after the discard";
  ASSERT_TRUE(svc.SendBytes(std::vector<std::uint8_t>(after.begin(), after.end())));

  std::string got;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (got.find(after) == std::string::npos && std::chrono::steady_clock::now() < end)
    got += pty.Read(1 << 20, 50ms);
  ASSERT_GE(got.size(), after.size());
  EXPECT_EQ(got.substr(got.size() - after.size()), after);
  EXPECT_EQ(got.find('B'), std::string::npos);
  EXPECT_EQ(got.find_first_not_of('A'), got.size() - after.size());
}

TEST_F(DispatchTest, TimersFireOnceAfterTheirTicks) {
  StepLog log;
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) { log.Add({kind, h, arg}); });
  TriggerHandle a = svc.CreateTimer();
  TriggerHandle b = svc.CreateTimer();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_NE(a, b);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc.ArmTimer(a, 2));
  EXPECT_GE(svc.TimerLeft(a), 1);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, a) == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 110ms);
  EXPECT_EQ(svc.TimerLeft(a), 0);
  EXPECT_LT(svc.TimerLeft(12345), 0);

  ASSERT_TRUE(svc.ArmTimer(b, 3));
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, b) == 1; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Timer, a), 1u);  // a did not fire again meanwhile

  svc.ArmTimer(a, 1);
  svc.DropTrigger(a);
  svc.ArmTimer(b, 3);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, b) == 2; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Timer, a), 1u);  // dropped before it ran out
}

// The dispatch thread sleeps until the next deadline it knows of; a timer
// armed to run out sooner (a re-armed one, or another) must still fire on time.
TEST_F(DispatchTest, TimerArmedSoonerThanTheNextDeadlineFiresOnTime) {
  StepLog log;
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) { log.Add({kind, h, arg}); });
  TriggerHandle a = svc.CreateTimer();
  TriggerHandle b = svc.CreateTimer();
  for (TriggerHandle sooner : {a, b}) {
    SCOPED_TRACE(sooner == a ? "a re-armed" : "b armed");
    const std::size_t before = log.CountOf(TriggerEvent::Timer, sooner);
    ASSERT_TRUE(svc.ArmTimer(a, 200));  // 11 s
    std::this_thread::sleep_for(50ms);  // the dispatch thread now sleeps towards it
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.ArmTimer(sooner, 1));
    ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, sooner) == before + 1; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
}

TEST_F(DispatchTest, TriggersThatRunOutBeforeAttachReachTheStepLater) {
  TriggerHandle timer = svc.CreateTimer();
  TriggerHandle watch = svc.CreateWatch(WatchKind::OutputFree);
  svc.ArmTimer(timer, 0);
  svc.ArmWatch(watch, 1);
  EXPECT_EQ(svc.TimerLeft(timer), 0);
  StepLog log;
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) { log.Add({kind, h, arg}); });
  ASSERT_TRUE(WaitQuietly([&] { return log.Get().size() == 2; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Timer, timer), 1u);
  EXPECT_EQ(log.CountOf(TriggerEvent::Status, watch), 1u);
}

TEST_F(DispatchTest, OutputWatchesFireWhenTheLineDrains) {
  StepLog log;
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) { log.Add({kind, h, arg}); });
  TriggerHandle freeWatch = svc.CreateWatch(WatchKind::OutputFree);
  TriggerHandle usedWatch = svc.CreateWatch(WatchKind::OutputUsed);
  ASSERT_GT(freeWatch, 0);
  ASSERT_GT(usedWatch, 0);

  // Fill the kernel and part of the service buffer while nobody reads the far end.
  std::vector<std::uint8_t> block(1024, 0x55);
  std::size_t sent = 0;
  while (sent < 1024 * 1024) {
    // Room that does not come back means the kernel's queue is full.
    if (!WaitQuietly([&] { return svc.OutputFree() >= block.size(); }, 200ms)) break;
    ASSERT_TRUE(svc.SendBytes(block));
    sent += block.size();
  }
  ASSERT_LT(svc.OutputFree(), 8192u);
  // A pseudo-terminal hands bytes straight to the far end, so its kernel queue reads 0.
  EXPECT_GE(svc.OutputUsed(), 8192 - svc.OutputFree());

  ASSERT_TRUE(svc.ArmWatch(freeWatch, 8192));
  ASSERT_TRUE(svc.ArmWatch(usedWatch, 0));
  EXPECT_EQ(log.CountOf(TriggerEvent::Status, freeWatch), 0u);

  EXPECT_EQ(pty.Read(sent, 10s).size(), sent);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Status, usedWatch) == 1; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Status, freeWatch), 1u);
  EXPECT_EQ(svc.OutputUsed(), 0u);

  // Armed while its condition already holds: fires at once, and only once.
  svc.ArmWatch(freeWatch, 100);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Status, freeWatch) == 2; }));
  TriggerHandle timer = svc.CreateTimer();
  svc.ArmTimer(timer, 1);
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Timer, timer) == 1; }));
  EXPECT_EQ(log.CountOf(TriggerEvent::Status, freeWatch), 2u);
}

// A pseudo-terminal whose kernel output queue reads as the test says: a real
// serial port holds sent bytes there until they are on the line.
class HeldOutputDevice final : public test::ForwardingDevice {
 public:
  std::atomic<std::size_t> kernelQueued{0};

  std::size_t KernelOutputQueued() const override { return kernelQueued.load(); }
};

// A step that answers and then waits for its answer to leave: the drain watch
// is heard on the step's own thread when the kernel took the answer at once,
// and from the kernel's queue running empty later when it did not.
TEST(StepDrainWatch, HeardAtOnceOnTheStepsThreadOrWhenTheKernelQueueEmpties) {
  PtyPair pty;
  pty.CloseSlave();
  auto device = std::make_unique<HeldOutputDevice>();
  HeldOutputDevice& held = *device;
  ComPortImpl impl(OwnerSink{}, std::move(device));
  impl.Open(OpenParams{pty.SlaveName(), DeviceSettings{}});
  const TriggerHandle drained = impl.CreateWatch(WatchKind::OutputUsed);
  ASSERT_GT(drained, 0);

  std::mutex mu;
  std::thread::id dataThread, watchThread;
  std::atomic<int> heard{0};
  impl.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int) {
    std::array<std::uint8_t, 16> buf{};
    if (kind == TriggerEvent::Avail && impl.ReadBytes(buf) > 0) {
      {
        std::lock_guard lock(mu);
        dataThread = std::this_thread::get_id();
      }
      impl.SendBytes(std::span<const std::uint8_t>(buf.data(), 1));
      impl.ArmWatch(drained, 0);
    } else if (kind == TriggerEvent::Status && h == drained) {
      {
        std::lock_guard lock(mu);
        watchThread = std::this_thread::get_id();
      }
      ++heard;
    }
  });

  pty.Write("a");
  ASSERT_TRUE(WaitQuietly([&] { return heard.load() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(watchThread, dataThread);
  }
  EXPECT_EQ(pty.Read(1, 2s), "a");

  held.kernelQueued = 1;
  pty.Write("b");
  EXPECT_EQ(pty.Read(1, 2s), "b");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heard.load(), 1);  // still in the kernel
  held.kernelQueued = 0;
  EXPECT_TRUE(WaitQuietly([&] { return heard.load() == 2; }));
  impl.Close();
}

TEST(PortReader, AReadThatFindsNothingWouldBlock) {
  PtyPair pty;
  auto device = MakeSerialDevice();
  device->Open(pty.SlaveName(), DeviceSettings{}, {});
  std::array<std::uint8_t, 8> buf{};
  const IoResult r = device->Read(buf);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(r.WouldBlock()) << "errno " << r.err;  // not 0 bytes, which means the line went
  device->Close();
}

// Another thread may discard the input between the reader's wait, which saw
// bytes, and its read, which then finds none. That empty read is not the line
// hanging up: the port stays open and later bytes arrive.
class DiscardAfterWaitDevice final : public test::ForwardingDevice {
 public:
  std::atomic<bool> discardNext{true};
  WaitResult WaitInput(bool wantInput) override {
    const WaitResult r = ForwardingDevice::WaitInput(wantInput);
    if (r == WaitResult::Ready && discardNext.exchange(false)) FlushInput();
    return r;
  }
};

TEST(PortReader, InputDiscardedBetweenWaitAndReadIsNotAHangUp) {
  PtyPair pty;
  pty.CloseSlave();
  auto device = std::make_unique<DiscardAfterWaitDevice>();
  DiscardAfterWaitDevice& dev = *device;
  std::atomic<int> gone{0};
  ComPortImpl impl(OwnerSink{{}, [&](std::uint64_t) { ++gone; }}, std::move(device));
  impl.Open(OpenParams{pty.SlaveName(), DeviceSettings{}});
  pty.Write("lost");
  ASSERT_TRUE(WaitQuietly([&] { return !dev.discardNext.load(); }));
  pty.Write("kept");
  ASSERT_TRUE(WaitQuietly([&] { return impl.OwnerUnread() >= 4; }));
  std::string got;
  while (auto b = impl.OwnerTake()) got += static_cast<char>(*b);
  EXPECT_EQ(got, "kept");
  EXPECT_TRUE(impl.IsOpen());
  EXPECT_EQ(gone.load(), 0);
  impl.Close();
}

class CountingReadsDevice final : public test::ForwardingDevice {
 public:
  std::atomic<int> reads{0};
  IoResult Read(std::span<std::uint8_t> into) override {
    ++reads;
    return ForwardingDevice::Read(into);
  }
};

// While a step waits for the rest of a block, the reader sleeps until the
// rest is there instead of reading each byte the line hands over; with the
// step gone, bytes held back reach the owner.
TEST(PortReader, SleepsUntilTheRestOfABlockIsThere) {
  PtyPair pty;
  pty.CloseSlave();
  auto device = std::make_unique<CountingReadsDevice>();
  CountingReadsDevice& dev = *device;
  ComPortImpl impl(OwnerSink{}, std::move(device));
  impl.Open(OpenParams{pty.SlaveName(), DeviceSettings{}, 12500, 8192});
  StepLog log;
  const int id = impl.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) {
    log.Add({kind, h, arg});
    std::array<std::uint8_t, 256> buf{};
    if (kind == TriggerEvent::Avail) impl.ReadBytes(buf);
  });
  impl.SetAvailThreshold(100);
  for (int i = 0; i < 100; ++i) {
    pty.Write(std::string(1, static_cast<char>('0' + i % 10)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitQuietly([&] { return log.CountOf(TriggerEvent::Avail, 0) == 1; }));
  EXPECT_EQ(log.Get().back(), (Seen{TriggerEvent::Avail, 0, 100}));
  EXPECT_LE(dev.reads.load(), 3) << "the reader woke for single bytes";

  pty.Write("end");  // held back: the step still waits for 100
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(impl.OwnerUnread(), 0u);
  impl.DetachHandler(id);
  ASSERT_TRUE(WaitQuietly([&] { return impl.OwnerUnread() == 3; }));
  impl.Close();
}

TEST_F(DispatchTest, TriggerSlotsRunOut) {
  std::vector<TriggerHandle> handles;
  for (;;) {
    TriggerHandle h =
        handles.size() % 2 ? svc.CreateTimer() : svc.CreateWatch(WatchKind::OutputFree);
    if (h < 0) break;
    handles.push_back(h);
    ASSERT_LT(handles.size(), 10000u);
  }
  EXPECT_GE(handles.size(), 5u);
  svc.DropTrigger(handles.back());
  EXPECT_GT(svc.CreateTimer(), 0);  // a dropped slot is free again
}

TEST_F(DispatchTest, DetachWaitsForTheRunningStep) {
  std::atomic<bool> inStep{false}, release{false}, stepDone{false};
  int id = svc.AttachHandler([&](TriggerEvent kind, TriggerHandle, int) {
    if (kind != TriggerEvent::Timer) return;
    inStep = true;
    WaitQuietly([&] { return release.load(); });
    stepDone = true;
  });
  TriggerHandle t = svc.CreateTimer();
  svc.ArmTimer(t, 0);
  ASSERT_TRUE(WaitQuietly([&] { return inStep.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  svc.DetachHandler(id);
  EXPECT_TRUE(stepDone.load());  // DetachHandler returned only after the step did
  releaser.join();
}

TEST_F(DispatchTest, StepMayDetachItselfAndPortUsersHearTheClose) {
  std::vector<PortUserEvent> told;
  int user = svc.AddPortUser([&](PortUserEvent e) { told.push_back(e); });
  std::atomic<int> calls{0};
  std::atomic<int> id{0};
  id = svc.AttachHandler([&](TriggerEvent, TriggerHandle, int) {
    ++calls;
    svc.DetachHandler(id.load());  // from the dispatch thread: must not wait for itself
  });
  pty.Write("x");
  ASSERT_TRUE(WaitQuietly([&] { return calls.load() == 1; }));
  pty.Write("y");
  TriggerHandle t = svc.CreateTimer();
  svc.ArmTimer(t, 1);
  ASSERT_TRUE(WaitQuietly([&] { return svc.TimerLeft(t) == 0; }));
  EXPECT_EQ(calls.load(), 1);

  port.SetOpen(false);
  EXPECT_FALSE(svc.IsOpen());
  EXPECT_FALSE(svc.SendBytes(std::vector<std::uint8_t>{1}));
  port.SetOpen(true);
  svc.RemovePortUser(user);
  port.SetOpen(false);
  EXPECT_EQ(told, (std::vector<PortUserEvent>{PortUserEvent::Closing, PortUserEvent::Closed,
                                              PortUserEvent::Opened}));
}

TEST_F(DispatchTest, DiscardDropsUnreadInputAndQueuedOutput) {
  pty.Write("stale");
  ASSERT_TRUE(WaitQuietly([&] { return svc.InputUsed() == 5; }));
  svc.DiscardInput();
  EXPECT_FALSE(svc.ByteReady());
  EXPECT_EQ(port.InBuffUsed(), 0u);
  EXPECT_EQ(svc.InputFree(), 12500u);

  LineSettings ls = svc.GetLineSettings();
  EXPECT_EQ(ls.dataBits, 8);
  EXPECT_FALSE(ls.parity);
  EXPECT_FALSE(svc.CarrierPresent());  // a pseudo-terminal has no carrier line
}

}  // namespace
}  // namespace q418::platform
