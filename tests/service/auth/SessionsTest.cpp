/*
 * Follows sessions from opening to their end by closing, idling, closing a whole user or being
 * pushed out by newer ones. Use is the probe throughout, and it also counts as a use, so the order
 * of the checks matters. The timed tests move a clock by hand instead of sleeping.
 */
#include <gtest/gtest.h>

#include "service/auth/Sessions.h"

namespace q418::service::auth {
namespace {

using namespace std::chrono_literals;

struct FakeSessionClock {
  std::chrono::steady_clock::time_point now{};
  Sessions::Clock Get() {
    // The lambda reads now through this, so the clock must stay in place and outlive the Sessions
    // object; the tests declare it first.
    return [this] { return now; };
  }
};

TEST(Sessions, OpenUseClose) {
  Sessions sessions;
  const OpenedSession opened = sessions.Open("alice", "stamp-1");
  EXPECT_GE(opened.cookie.size(), 43u);
  EXPECT_GE(opened.csrf.size(), 43u);
  EXPECT_NE(opened.cookie, opened.csrf);
  const auto session = sessions.Use(opened.cookie);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, "alice");
  EXPECT_EQ(session->stamp, "stamp-1");
  EXPECT_EQ(session->csrf, opened.csrf);
  // The CSRF text must not work as a cookie, or whoever sees it could take over the session.
  EXPECT_FALSE(sessions.Use(opened.csrf));
  EXPECT_FALSE(sessions.Use(""));
  EXPECT_NE(sessions.Open("alice", "stamp-1").cookie, opened.cookie);
  sessions.Close(opened.cookie);
  EXPECT_FALSE(sessions.Use(opened.cookie));
}

TEST(Sessions, IdleSessionEndsAndUseRestartsTheIdleTime) {
  FakeSessionClock clock;
  Sessions sessions(60s, clock.Get());
  const std::string cookie = sessions.Open("alice", "s").cookie;
  clock.now += 59s;
  EXPECT_TRUE(sessions.Use(cookie));
  clock.now += 59s;  // 118 s after opening, 59 s after its last use
  EXPECT_TRUE(sessions.Use(cookie));
  clock.now += 61s;
  EXPECT_FALSE(sessions.Use(cookie));
  // Back at 118 s the last use is 0 s old, so a session that was merely hidden would work again.
  clock.now -= 61s;  // gone for good, not merely refused at that time
  EXPECT_FALSE(sessions.Use(cookie));
}

TEST(Sessions, CloseUserEndsOnlyThatUsersSessions) {
  Sessions sessions;
  const std::string a1 = sessions.Open("alice", "s").cookie;
  const std::string a2 = sessions.Open("alice", "s").cookie;
  const std::string b = sessions.Open("bob", "s").cookie;
  sessions.CloseUser("alice");
  EXPECT_FALSE(sessions.Use(a1));
  EXPECT_FALSE(sessions.Use(a2));
  EXPECT_TRUE(sessions.Use(b));
}

TEST(Sessions, OpeningPastTheBoundEndsTheLeastRecentlyUsed) {
  FakeSessionClock clock;
  Sessions sessions(1h, clock.Get(), 3);
  std::vector<std::string> cookies;
  for (int i = 0; i < 3; ++i) {
    cookies.push_back(sessions.Open("u" + std::to_string(i), "s").cookie);
    clock.now += 1s;
  }
  // The openings were at 0, 1 and 2 s. This use at 3 s moves the first ahead, leaving the second,
  // last used at 1 s, to go when the fourth opens at 4 s.
  EXPECT_TRUE(sessions.Use(cookies[0]));  // now the second is the oldest used
  clock.now += 1s;
  const std::string fourth = sessions.Open("u3", "s").cookie;
  EXPECT_TRUE(sessions.Use(cookies[0]));
  EXPECT_FALSE(sessions.Use(cookies[1]));
  EXPECT_TRUE(sessions.Use(cookies[2]));
  EXPECT_TRUE(sessions.Use(fourth));
}

}  // namespace
}  // namespace q418::service::auth
