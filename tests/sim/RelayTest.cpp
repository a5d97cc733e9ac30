// The relay between two ptys: bytes pass both ways, faults are applied, and
// the line cannot be faster than its baud rate.
#include <gtest/gtest.h>

#include "PtyClient.h"
#include "SimFixture.h"
#include "sim/Relay.h"

namespace q418::sim::test {
namespace {

using namespace std::chrono_literals;

// `quiet` limits the wait for each single byte, not the whole read. On silence the result is
// shorter than `count`, which the callers' comparisons then show.
std::string ReadCount(PtyClient& client, std::size_t count, milliseconds quiet) {
  std::string out;
  while (out.size() < count) {
    const auto b = client.ReadByte(quiet);
    if (!b) break;
    out.push_back(static_cast<char>(*b));
  }
  return out;
}

TEST(Relay, PassesEveryByteValueBothWays) {
  Relay relay({});
  relay.Start();
  PtyClient a(relay.PathA());
  PtyClient b(relay.PathB());
  // All 256 values include NUL, CR, Ctrl-C and XON/XOFF, which a terminal outside raw mode would
  // change or swallow.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  a.Send(all);
  EXPECT_EQ(ReadCount(b, all.size(), 2000ms), all);
  // Sending twice as much back makes the two counters differ, so mixed-up directions would be
  // noticed.
  b.Send(all + all);
  EXPECT_EQ(ReadCount(a, 2 * all.size(), 2000ms), all + all);
  EXPECT_TRUE(WaitUntil([&] {
    const auto c = relay.Counters();
    return c.bytesAtoB == 256 && c.bytesBtoA == 512;
  }));
}

TEST(Relay, AppliesFaultsInTheCountedAmount) {
  RelayOptions options;
  // Only flips are switched on, so the length stays the same and bytes can be compared by
  // position.
  options.noise = {0.02, 0.0, 0.0, 5};
  Relay relay(options);
  relay.Start();
  PtyClient a(relay.PathA());
  PtyClient b(relay.PathB());
  const std::string sent(5000, 'U');
  a.Send(sent);
  const std::string got = ReadCount(b, sent.size(), 2000ms);
  ASSERT_EQ(got.size(), sent.size());
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) changed += got[i] != sent[i];
  // A flip always changes its byte, so the differences must equal the fault count exactly.
  EXPECT_EQ(changed, relay.Counters().faults);
  EXPECT_GT(changed, 50u);  // 2 % of 5000 is about 100
  EXPECT_LT(changed, 150u);
}

TEST(Relay, DeliversNoFasterThanTheBaudRate) {
  RelayOptions options;
  options.baud = 115200;
  options.turnaroundAtoB = 50ms;
  Relay relay(options);
  relay.Start();
  PtyClient a(relay.PathA());
  PtyClient b(relay.PathB());
  const std::string sent(2880, 'x');  // 250 ms of line time at 115200 baud
  const auto start = std::chrono::steady_clock::now();
  a.Send(sent);
  EXPECT_EQ(ReadCount(b, sent.size(), 2000ms), sent);
  // The 50 ms turnaround comes once, before the first byte, which makes 300 ms in total. There is
  // only a lower limit, since a busy machine can add delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms + 50ms);
}

}  // namespace
}  // namespace q418::sim::test
