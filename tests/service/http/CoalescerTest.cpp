// The coalescing rules on a clock the test sets: the first message of a
// quiet key goes at once, later ones within the interval wait and replace
// each other, the newest goes when the key's turn comes, keys are apart.
#include <gtest/gtest.h>

#include "service/http/Coalescer.h"

namespace q418::service::http {
namespace {

using namespace std::chrono_literals;

TEST(Coalescer, NewestOfEachKeyAtMostOncePerInterval) {
  Coalescer c(100ms);
  const Coalescer::Clock::time_point t0{};
  EXPECT_EQ(c.Offer("job1", "a", t0), "a");
  EXPECT_EQ(c.Offer("job1", "b", t0 + 10ms), std::nullopt);
  EXPECT_EQ(c.Offer("job1", "c", t0 + 20ms), std::nullopt);
  EXPECT_EQ(c.Offer("job2", "x", t0 + 30ms), "x");  // another key has its own turn
  EXPECT_EQ(c.NextDue(), t0 + 100ms);
  EXPECT_TRUE(c.TakeDue(t0 + 99ms).empty());
  EXPECT_EQ(c.TakeDue(t0 + 100ms), std::vector<std::string>{"c"});  // the newest, once
  EXPECT_EQ(c.NextDue(), std::nullopt);
  // Sent at 100 ms: the next turn is at 200 ms, even for a new message.
  EXPECT_EQ(c.Offer("job1", "d", t0 + 150ms), std::nullopt);
  EXPECT_EQ(c.NextDue(), t0 + 200ms);
  EXPECT_EQ(c.TakeDue(t0 + 200ms), std::vector<std::string>{"d"});
  // Quiet for a whole interval: the next one goes at once.
  EXPECT_EQ(c.Offer("job1", "e", t0 + 300ms), "e");
}

TEST(Coalescer, ForgetsQuietKeys) {
  Coalescer c(100ms);
  const Coalescer::Clock::time_point t0{};
  for (int i = 0; i < 1000; ++i) c.Offer("job" + std::to_string(i), "m", t0 + 1ms * i);
  // Each key sent once and went quiet: only the recent ones are kept.
  EXPECT_LE(c.Keys(), 300u);
  EXPECT_TRUE(c.TakeDue(t0 + 2000ms).empty());
  EXPECT_EQ(c.Keys(), 0u);
}

}  // namespace
}  // namespace q418::service::http
