// The port service's pieces that need no device: errno mapping, port map,
// receive ring, output buffer, triggers and trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/serial/BlockRest.h"
#include "platform/serial/OutputQueue.h"
#include "platform/serial/PortError.h"
#include "platform/serial/PortMap.h"
#include "platform/serial/ReceiveRing.h"
#include "platform/serial/TraceLog.h"
#include "platform/serial/TriggerTable.h"

namespace q418::platform {
namespace {

std::string TempPath(const std::string& stem) {
  return ::testing::TempDir() + stem + "-" + std::to_string(::getpid());
}

TEST(ErrorKindFromErrno, MapsEachErrnoToItsKind) {
  struct Row {
    int err;
    PortErrorKind kind;
  };
  const Row rows[] = {
      {0, PortErrorKind::None},
      {ENOENT, PortErrorKind::NoDevice},
      {ENODEV, PortErrorKind::NoDevice},
      {EBUSY, PortErrorKind::InUse},
      {EWOULDBLOCK, PortErrorKind::InUse},
      {EACCES, PortErrorKind::NoPermission},
      {EPERM, PortErrorKind::NoPermission},
      {EIO, PortErrorKind::DeviceGone},
      {ENXIO, PortErrorKind::DeviceGone},
      {EBADF, PortErrorKind::DeviceGone},
      {EINVAL, PortErrorKind::Other},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("errno " + std::to_string(r.err));
    EXPECT_EQ(ErrorKindFromErrno(r.err), r.kind);
  }
}

TEST(PortMap, DefaultTableCoversThreeFamiliesOf32) {
  PortMap map;
  struct Row {
    int com;
    const char* device;  // nullptr: no device
  };
  const Row rows[] = {{0, nullptr},         {-3, nullptr},         {1, "/dev/ttyS0"},
                      {32, "/dev/ttyS31"},  {33, "/dev/ttyUSB0"},  {64, "/dev/ttyUSB31"},
                      {65, "/dev/ttyACM0"}, {96, "/dev/ttyACM31"}, {97, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE("COM" + std::to_string(r.com));
    std::optional<std::string> dev = map.DeviceFor(r.com);
    if (r.device == nullptr) {
      EXPECT_FALSE(dev.has_value());
    } else {
      ASSERT_TRUE(dev.has_value());
      EXPECT_EQ(*dev, r.device);
    }
  }
}

TEST(PortMap, PortsSectionOverridesTheTable) {
  std::string path = TempPath("ports.ini");
  {
    std::ofstream f(path);
    f << "[Settings]\nCOM2=/dev/not-this\n[Ports]\nCOM7=/dev/ttyUSB0\ncom120 = "
         "/dev/pts/9\nCOMX=/dev/bad\nCOM3=\n";
  }
  PortMap map = PortMap::FromIniFile(path);
  EXPECT_EQ(map.DeviceFor(7), "/dev/ttyUSB0");
  EXPECT_EQ(map.DeviceFor(120), "/dev/pts/9");  // beyond the table, but mapped
  EXPECT_EQ(map.DeviceFor(2), "/dev/ttyS1");    // other sections do not count
  EXPECT_EQ(map.DeviceFor(3), "/dev/ttyS2");    // an empty value keeps the table
  std::remove(path.c_str());

  PortMap missing = PortMap::FromIniFile(TempPath("no-such.ini"));
  EXPECT_EQ(missing.DeviceFor(7), "/dev/ttyS6");
}

// The map read once per process from Q418File.ini in the executable's folder.
TEST(PortMap, DefaultReadsTheIniBesideTheExecutable) {
  std::string ini = QCoreApplication::applicationDirPath().toStdString() + "/Q418File.ini";
  ASSERT_FALSE(std::ifstream(ini).good()) << "a Q418File.ini is already there: " << ini;
  {
    std::ofstream f(ini);
    f << "[Ports]\nCOM77=/dev/q418-test-device\n";
  }
  std::optional<std::string> dev = PortMap::Default().DeviceFor(77);
  std::optional<std::string> table = PortMap::Default().DeviceFor(1);
  std::remove(ini.c_str());
  EXPECT_EQ(dev, "/dev/q418-test-device");
  EXPECT_EQ(table, "/dev/ttyS0");
}

// Positions and contents after every operation at capacity 4, past several wraps.
TEST(ReceiveRing, WrapsAroundWithTwoReadersAtTinyCapacity) {
  ReceiveRing ring(4);
  auto write = [&](std::vector<std::uint8_t> bytes) { return ring.Write(bytes); };
  using R = RingReader;

  EXPECT_EQ(write({1, 2, 3}), 3u);
  EXPECT_EQ(ring.Used(), 3u);
  EXPECT_EQ(ring.Unread(R::Owner), 3u);
  EXPECT_EQ(ring.Unread(R::Dispatch), 3u);

  EXPECT_EQ(ring.Take(R::Owner), 1);
  EXPECT_EQ(ring.Take(R::Owner), 2);
  // The owner took most: the ring drops up to it, and the dispatch reader, lagging, sees the rest.
  EXPECT_EQ(ring.Used(), 1u);
  EXPECT_EQ(ring.Unread(R::Dispatch), 1u);
  EXPECT_EQ(ring.Take(R::Dispatch), 3);
  EXPECT_EQ(ring.Unread(R::Owner), 0u);  // now the dispatch reader took most
  EXPECT_EQ(ring.Used(), 0u);

  EXPECT_EQ(write({4, 5, 6, 7, 8}), 4u);  // full at 4: the fifth stays out
  EXPECT_EQ(ring.Free(), 0u);
  EXPECT_EQ(write({9}), 0u);
  EXPECT_EQ(ring.Head(), 7u);
  for (std::uint8_t want : {4, 5, 6}) EXPECT_EQ(ring.Take(R::Dispatch), want);
  EXPECT_EQ(ring.Free(), 3u);
  EXPECT_EQ(ring.Unread(R::Owner), 1u);
  EXPECT_EQ(write({8, 9, 10}), 3u);  // wraps
  std::vector<std::uint8_t> owner;
  while (ring.Unread(R::Owner) > 0) owner.push_back(ring.Take(R::Owner));
  EXPECT_EQ(owner, (std::vector<std::uint8_t>{7, 8, 9, 10}));
  EXPECT_EQ(ring.Unread(R::Dispatch), 0u);
  EXPECT_EQ(ring.Used(), 0u);
  EXPECT_THROW(ring.Take(R::Dispatch), std::logic_error);

  EXPECT_EQ(write({11, 12}), 2u);
  ring.DiscardAll();
  EXPECT_EQ(ring.Unread(R::Owner), 0u);
  EXPECT_EQ(ring.Unread(R::Dispatch), 0u);
  EXPECT_EQ(ring.Free(), 4u);
}

// A bulk take and a bulk write that each cross the end of the buffer.
TEST(ReceiveRing, TakeIntoCopiesAcrossTheWrap) {
  ReceiveRing ring(4);
  using R = RingReader;
  EXPECT_EQ(ring.Write(std::vector<std::uint8_t>{1, 2, 3}), 3u);
  std::vector<std::uint8_t> two(2), eight(8);
  EXPECT_EQ(ring.TakeInto(R::Dispatch, two), 2u);
  EXPECT_EQ(two, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(ring.Unread(R::Owner), 1u);
  EXPECT_EQ(ring.Write(std::vector<std::uint8_t>{4, 5, 6, 7}), 3u);  // wraps; full at 4
  EXPECT_EQ(ring.TakeInto(R::Dispatch, eight), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(eight.begin(), eight.begin() + 4),
            (std::vector<std::uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(ring.Unread(R::Owner), 0u);
  EXPECT_EQ(ring.Used(), 0u);
  EXPECT_EQ(ring.TakeInto(R::Dispatch, eight), 0u);
}

// The reader rests through a block only on a line seen to deliver at its
// rate, and stops as soon as a rest finds the whole block already there.
TEST(BlockRest, RestsOnlyOnALineThatKeepsItsRate) {
  using namespace std::chrono;
  const nanoseconds byte = microseconds(100);
  const std::size_t need = 1028;
  BlockRest rest(byte);
  auto t = BlockRest::Clock::time_point{} + seconds(10);

  // A block that came at once (a pseudo-terminal): no rest for the next.
  EXPECT_EQ(rest.BeforeWait(need, t).count(), 0);
  rest.AfterRead();
  t += microseconds(50);
  rest.BeforeWait(1, t);
  EXPECT_EQ(rest.BeforeWait(need, t).count(), 0);

  // That one took its line time: the next block rests until its last
  // kMargin bytes are due, counted from the first wait for it.
  t += byte * static_cast<long>(need);
  rest.BeforeWait(1, t);
  EXPECT_EQ(rest.BeforeWait(need, t), byte * static_cast<long>(need - BlockRest::kMargin));
  t += microseconds(30);
  EXPECT_EQ(rest.BeforeWait(need - 3, t).count(), 0) << "one rest a block, also after a wake";

  // Two reads after the rest: the line kept its rate, the next block rests.
  rest.AfterRead();
  rest.AfterRead();
  t += byte * static_cast<long>(need);
  rest.BeforeWait(1, t);
  EXPECT_GT(rest.BeforeWait(need, t).count(), 0);

  // The whole block there at the first look after the rest: no more rests.
  rest.AfterRead();
  t += byte * static_cast<long>(need);
  rest.BeforeWait(1, t);
  EXPECT_EQ(rest.BeforeWait(need, t).count(), 0);

  // Short waits are never rested: they are within the margin.
  EXPECT_EQ(BlockRest(byte).BeforeWait(BlockRest::kMargin, t).count(), 0);
}

TEST(OutputQueue, QueuesAllOrNothingAndWraps) {
  OutputQueue q(5);
  std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_TRUE(q.Push(abc));
  EXPECT_FALSE(q.Push(abc));  // 3 do not fit in 2
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Peek(2), (std::vector<std::uint8_t>{'a', 'b'}));
  q.Pop(2);
  EXPECT_TRUE(q.Push(abc));  // wraps
  EXPECT_EQ(q.Free(), 1u);
  EXPECT_EQ(q.Peek(10), (std::vector<std::uint8_t>{'c', 'a', 'b', 'c'}));
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Free(), 5u);
}

TEST(TriggerTable, TimersFireOnceAndSlotsRunOut) {
  TriggerTable t;
  auto t0 = TriggerTable::Clock::now();
  TriggerHandle timer = t.CreateTimer();
  ASSERT_GT(timer, 0);
  EXPECT_EQ(t.TimerLeft(timer, t0), 0);  // unarmed
  EXPECT_EQ(t.TimerLeft(999, t0), -1);
  ASSERT_TRUE(t.ArmTimer(timer, 3, t0));
  EXPECT_EQ(t.TimerLeft(timer, t0), 3);
  EXPECT_EQ(t.TimerLeft(timer, t0 + std::chrono::milliseconds(56)), 2);
  EXPECT_TRUE(t.TakeDueTimers(t0 + std::chrono::milliseconds(164)).empty());
  EXPECT_EQ(t.TakeDueTimers(t0 + std::chrono::milliseconds(165)),
            std::vector<TriggerHandle>{timer});
  EXPECT_TRUE(t.TakeDueTimers(t0 + std::chrono::seconds(10)).empty());
  EXPECT_EQ(t.TimerLeft(timer, t0 + std::chrono::seconds(10)), 0);

  TriggerHandle used = t.CreateWatch(WatchKind::OutputUsed);
  TriggerHandle free = t.CreateWatch(WatchKind::OutputFree);
  EXPECT_FALSE(t.ArmTimer(used, 1, t0));  // a watch is no timer
  ASSERT_TRUE(t.ArmWatch(used, 0, false));
  ASSERT_TRUE(t.ArmWatch(free, 100, false));
  EXPECT_TRUE(t.TakeFiredWatches({50, 10, false}).empty());
  EXPECT_EQ(t.TakeFiredWatches({100, 0, false}), (std::vector<TriggerHandle>{used, free}));
  EXPECT_TRUE(t.TakeFiredWatches({100, 0, false}).empty());  // unarmed after firing

  t.Drop(timer);
  EXPECT_EQ(t.TimerLeft(timer, t0), -1);
  int created = 0;
  while (t.CreateTimer() > 0) ++created;
  EXPECT_EQ(created + 2, TriggerTable::kSlots);  // two watches hold slots
  EXPECT_EQ(t.CreateWatch(WatchKind::OutputFree), -1);
}

TEST(TraceLog, KeepsNewestEntriesWithinItsSizeOnlyWhileRecording) {
  TraceLog log(200);
  std::vector<std::uint8_t> bytes{'O', 'K', 0x1A};
  log.AddBytes(TraceKind::Read, bytes);
  EXPECT_EQ(log.EntryCount(), 0u);  // not recording
  log.Start();
  for (int i = 0; i < 20; ++i) log.AddText(TraceKind::Text, "", "entry " + std::to_string(i));
  log.AddBytes(TraceKind::Read, bytes);
  EXPECT_LE(log.UsedBytes(), 200u);
  std::string text = log.Render();
  EXPECT_EQ(text.find("entry 0\n"), std::string::npos);  // dropped, oldest first
  EXPECT_NE(text.find("entry 19"), std::string::npos);
  EXPECT_NE(text.find("4F 4B 1A"), std::string::npos);
  EXPECT_NE(text.find("OK."), std::string::npos);

  log.SetCapacity(40);
  EXPECT_LE(log.UsedBytes(), 40u);
  log.Clear();
  EXPECT_EQ(log.EntryCount(), 0u);
}

}  // namespace
}  // namespace q418::platform
