#include <gtest/gtest.h>

#include "service/auth/SignInThrottle.h"

namespace q418::service::auth {
namespace {

using namespace std::chrono_literals;

struct FakeThrottleClock {
  std::chrono::steady_clock::time_point now{};
  SignInThrottle::Clock Get() {
    return [this] { return now; };
  }
};

// Five attempts that go ahead and fail.
void FailFiveTimes(SignInThrottle& throttle, const std::string& name, const std::string& address) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(throttle.Wait(name, address), 0s) << "attempt " << i;
    throttle.Failed(name, address);
  }
}

TEST(SignInThrottle, FiveFailuresThenOneAttemptPerTenSeconds) {
  FakeThrottleClock clock;
  SignInThrottle throttle(clock.Get());
  FailFiveTimes(throttle, "alice", "127.0.1.1");
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 10s);
  clock.now += 3s;
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 7s);
  clock.now += 2500ms;
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 5s);  // 4.5 s, rounded up
  clock.now += 4500ms;
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 0s);
  // That attempt counts as made: a second one right away waits.
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 10s);
  clock.now += 1s;
  throttle.Failed("alice", "127.0.1.1");
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 10s);
}

// A crowd of sign-ins sent at once all ask before the first has been
// checked: those still being checked count, or the crowd would get as many
// guesses as the sign-in queue holds.
TEST(SignInThrottle, AttemptsStillBeingCheckedCount) {
  FakeThrottleClock clock;
  SignInThrottle throttle(clock.Get());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(throttle.Wait("alice", "127.0.1.1"), 0s) << "attempt " << i;
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.2"), 10s);  // the name's count
  EXPECT_EQ(throttle.Wait("bob", "127.0.1.1"), 10s);    // the address's
  clock.now += 1s;
  for (int i = 0; i < 5; ++i) throttle.Failed("alice", "127.0.1.1");
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 10s);  // five failures, not ten
  clock.now += 10s;
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 0s);
}

TEST(SignInThrottle, SuccessClearsNameAndAddress) {
  FakeThrottleClock clock;
  SignInThrottle throttle(clock.Get());
  FailFiveTimes(throttle, "alice", "127.0.1.1");
  clock.now += 10s;
  ASSERT_EQ(throttle.Wait("alice", "127.0.1.1"), 0s);
  throttle.Succeeded("alice", "127.0.1.1");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 0s);
    throttle.Failed("alice", "127.0.1.1");
  }
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 10s);  // the count started again
  EXPECT_EQ(throttle.Entries(), 2u);
}

TEST(SignInThrottle, CountsPerAddressAcrossNamesAndPerNameAcrossAddresses) {
  FakeThrottleClock clock;
  SignInThrottle throttle(clock.Get());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(throttle.Wait("user" + std::to_string(i), "127.0.1.1"), 0s);
    throttle.Failed("user" + std::to_string(i), "127.0.1.1");
  }
  EXPECT_EQ(throttle.Wait("user5", "127.0.1.1"), 10s);
  EXPECT_EQ(throttle.Wait("user0", "127.0.1.2"), 0s);

  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(throttle.Wait("admin", "10.1.0." + std::to_string(i)), 0s);
    throttle.Failed("admin", "10.1.0." + std::to_string(i));
  }
  EXPECT_EQ(throttle.Wait("admin", "10.2.0.1"), 10s);
  EXPECT_EQ(throttle.Wait("operator", "10.2.0.1"), 0s);
}

TEST(SignInThrottle, IdleCountsAreForgotten) {
  FakeThrottleClock clock;
  SignInThrottle throttle(clock.Get());
  FailFiveTimes(throttle, "alice", "127.0.1.1");
  EXPECT_EQ(throttle.Entries(), 2u);
  clock.now += 16min;
  EXPECT_EQ(throttle.Wait("bob", "127.0.1.9"), 0s);
  throttle.Succeeded("bob", "127.0.1.9");
  EXPECT_EQ(throttle.Entries(), 0u);
  // Forgotten means counted from zero again.
  for (int i = 0; i < 4; ++i) throttle.Failed("alice", "127.0.1.1");
  EXPECT_EQ(throttle.Wait("alice", "127.0.1.1"), 0s);
}

TEST(SignInThrottle, ManyNamesStayWithinTheBound) {
  FakeThrottleClock clock;
  SignInThrottle throttle(clock.Get(), 100);
  for (int i = 0; i < 1000; ++i) {
    throttle.Failed("name" + std::to_string(i),
                    "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    ASSERT_LE(throttle.Entries(), 100u);
  }
  // The newest counts are the ones kept.
  FailFiveTimes(throttle, "target", "10.9.9.9");
  EXPECT_EQ(throttle.Wait("target", "10.9.9.8"), 10s);
}

}  // namespace
}  // namespace q418::service::auth
