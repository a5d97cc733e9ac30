// Line timing and faults, and the pure rules of the memory image.
#include <gtest/gtest.h>

#include "sim/LineFaults.h"
#include "sim/MemoryImage.h"
#include "sim/SimXmodem.h"
#include "sim/Simulator.h"

namespace q418::sim {
namespace {

using namespace std::chrono_literals;

TEST(BaudClock, PacesTenBitsPerByteWithoutDrift) {
  BaudClock clock(115200);
  // Times are passed in by the caller, so the test covers ten seconds of line time without
  // waiting.
  const auto t0 = SteadyClock::time_point{} + 1s;
  SteadyClock::time_point last{};
  // Each call gives the same current time, so every byte queues behind the one before. One byte
  // lasts 86805.56 ns; cutting that to whole nanoseconds per byte would end 64 microseconds early.
  for (int i = 0; i < 115200; ++i) last = clock.Schedule(t0);
  // 115200 bytes of 10 bits at 115200 baud: exactly ten seconds, no rounding creep.
  EXPECT_EQ(last - t0, 10s);
}

TEST(BaudClock, TurnaroundOnlyAfterIdle) {
  BaudClock clock(9600);  // 1 byte = 1041666 ns
  const auto t0 = SteadyClock::time_point{} + 1s;
  const auto first = clock.Schedule(t0, 5ms);
  EXPECT_EQ(first - t0, 5ms + 1041666ns);
  // Two bytes take 2083333 ns, one more than twice the rounded 1041666, so the fraction has to be
  // carried from byte to byte.
  const auto second = clock.Schedule(t0, 5ms);  // line still busy: no turnaround
  EXPECT_EQ(second - t0, 5ms + 2083333ns);
  const auto later = second + 1s;  // idle again
  EXPECT_EQ(clock.Schedule(later, 5ms) - later, 5ms + 1041666ns);

  // A rate of 0 means bytes take no line time, and only the turnaround can delay them.
  BaudClock unpaced(0);
  EXPECT_EQ(unpaced.Schedule(t0), t0);
  EXPECT_EQ(unpaced.Schedule(later, 2ms), later + 2ms);
  EXPECT_EQ(unpaced.Schedule(later, 2ms), later + 2ms);  // same run: no second turnaround
}

// Feeds the input byte by byte through a fresh injector, so each run starts from the seed. The
// copy handed back through `out` is taken after the last byte and carries the final counters.
std::string RunNoise(const NoiseOptions& options, const std::string& input,
                     NoiseInjector* out = nullptr) {
  NoiseInjector noise(options);
  std::string result;
  for (char c : input) noise.Apply(static_cast<std::uint8_t>(c), result);
  if (out) *out = noise;
  return result;
}

TEST(NoiseInjector, FaultsComeAtTheirRateAndRepeatWithTheSeed) {
  // At a rate of 0.01, 100000 bytes give about 1000 faults, and the limits of 800 and 1200 leave
  // wide room for chance.
  const std::string input(100000, 'U');
  struct Row {
    NoiseOptions options;
    const char* what;
  };
  const Row rows[] = {
      {{0.01, 0, 0, 7}, "flip"}, {{0, 0.01, 0, 7}, "drop"}, {{0, 0, 0.01, 7}, "dup"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    NoiseInjector noise;
    const std::string out = RunNoise(row.options, input, &noise);
    const std::uint64_t faults = noise.Flipped() + noise.Dropped() + noise.Duplicated();
    EXPECT_GT(faults, 800u);
    EXPECT_LT(faults, 1200u);
    EXPECT_EQ(out.size(), input.size() - noise.Dropped() + noise.Duplicated());
    // Output and input can be compared by position only here, because flips keep the length while
    // drops and duplicates shift what follows.
    if (row.options.flipRate > 0) {
      std::uint64_t changed = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != input[i]) {
          ++changed;
          const auto diff = static_cast<std::uint8_t>(out[i] ^ input[i]);
          // Clearing the lowest set bit leaves 0 only if there was just one: 0x10 & 0x0F is 0, but
          // 0x11 & 0x10 is 0x10.
          EXPECT_EQ(diff & (diff - 1), 0) << "more than one bit flipped at " << i;
        }
      }
      EXPECT_EQ(changed, noise.Flipped());
    }
    EXPECT_EQ(RunNoise(row.options, input), out);
    NoiseOptions other = row.options;
    other.seed = 8;
    EXPECT_NE(RunNoise(other, input), out);
  }
  EXPECT_EQ(RunNoise({}, input), input);
}

TEST(Crc16Xmodem, MatchesTheCheckValue) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc16Xmodem({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}),
            0x31C3);
}

TEST(ContentColumn, TakesTheFirstCommentOrLine) {
  // The rows fix the order of choice: a comment wins even over an earlier program line, and
  // without one the first non-empty line is taken. Outer spaces are trimmed, the result is cut to
  // 30 characters, and each control byte becomes a space. The split literal keeps the B from being
  // read as a further hex digit of \x1A.
  const struct {
    std::string contents;
    std::string expected;
  } rows[] = {
      {"%\r\n(FACE MILL 50MM)\r\nG0 X0\r\n", "FACE MILL 50MM"},
      {"G0 X0\r\n( SPACED )\r\n", "SPACED"},
      {"; MACHINE PARAMETERS\n[AXES]\n", "MACHINE PARAMETERS"},
      {"\r\n\r\nFIRST LINE\r\nSECOND\r\n", "FIRST LINE"},
      {"(UNCLOSED COMMENT", "UNCLOSED COMMENT"},
      {"(ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789)", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
      {"(A\x01\x1A"
       "B)",
       "A  B"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contents);
    EXPECT_EQ(ContentColumn(row.contents), row.expected);
  }
}

TEST(ValidDeviceName, AcceptsShortNamesWithAThreeCharacterExtension) {
  // Twelve characters before the dot are the most allowed; the thirteen of "ABCDEFGHIJKLM.TXT" are
  // refused below. Underscore, dash and the byte 0xC9 are accepted there, but the extension takes
  // neither underscore nor 0xC9.
  for (const char* good : {"PROG1.Q4I", "p.ini", "ABCDEFGHIJKL.TXT", "A_B-C.Q4U", "CAF\xC9.Q4I"}) {
    EXPECT_TRUE(ValidDeviceName(good)) << good;
  }
  for (const char* bad : {"", "PROG1", ".Q4I", "PROG1.Q4", "PROG1.Q4II", "ABCDEFGHIJKLM.TXT",
                          "A B.Q4I", "../X.Q4I", "A.B.Q4I", "A.Q_I", "A\xD7.Q4I", "A.Q\xC9I"}) {
    EXPECT_FALSE(ValidDeviceName(bad)) << bad;
  }
}

TEST(ListFilter, SelectsByExtensionIgnoringCase) {
  // Matches are collected in this order, so the lower-case name comes last in the expected lists.
  // "E.TXT" is selected by no filter but All.
  const char* names[] = {"A.Q4I", "B.Q4U", "C.Q4M", "D.INI", "E.TXT", "f.q4i"};
  const struct {
    ListFilter filter;
    std::vector<std::string> expected;
  } rows[] = {
      {ListFilter::Iso, {"A.Q4I", "f.q4i"}},
      {ListFilter::MultiStep, {"B.Q4U"}},
      {ListFilter::IsoAndMultiStep, {"A.Q4I", "B.Q4U", "f.q4i"}},
      {ListFilter::System, {"C.Q4M"}},
      {ListFilter::Config, {"D.INI"}},
      {ListFilter::All, {"A.Q4I", "B.Q4U", "C.Q4M", "D.INI", "E.TXT", "f.q4i"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.filter));
    std::vector<std::string> got;
    for (const char* n : names) {
      if (MatchesFilter(n, row.filter)) got.push_back(n);
    }
    EXPECT_EQ(got, row.expected);
  }
}

}  // namespace
}  // namespace q418::sim
