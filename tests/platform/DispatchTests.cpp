// The engine's side of the port service on a pseudo-terminal: attached step
// procedures, the dispatch reader beside the owner reader, timers and watches.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ComPort.h"
#include "tests/platform/PtyPair.h"

namespace q418::platform {
namespace {

using namespace std::chrono_literals;
using test::PtyPair;
using test::WaitFor;
using test::WaitQuietly;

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

TEST_F(DispatchTest, StepThatTakesNothingWaitsForNewBytes) {
  StepLog log;
  std::atomic<bool> take{false};
  svc.AttachHandler([&](TriggerEvent kind, TriggerHandle h, int arg) {
    log.Add({kind, h, arg});
    if (take.load()) {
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
