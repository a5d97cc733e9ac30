/*
 * Exercises Accounts through a real file in a temporary folder: sign-in, passwords, tokens, file
 * modes, concurrent writers and damaged text. The fixture supplies one Accounts object, and
 * several tests open another on the same path to act as a running service or a fresh reader. Such
 * objects meet only in the file, so one sees another's change after Refresh, while its own changes
 * show at once. Tests that write the file by hand call Refresh for the same reason.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AuthTestFolder.h"
#include "service/auth/Accounts.h"

namespace q418::service::auth {
namespace {

using test::CheapCost;
using test::ModeOf;
using test::ReadWhole;
using test::WriteWhole;

// GoogleTest builds a new fixture for each test, so each starts without an accounts file. The
// members depend on one another in declaration order: folder, then the path in it, then the
// accounts on that path.
class AccountsTest : public ::testing::Test {
 protected:
  test::AuthTestFolder folder;
  std::filesystem::path file = folder.Path("accounts");
  Accounts accounts{file, CheapCost()};
};

TEST_F(AccountsTest, MissingFileMeansNoAccounts) {
  accounts.Refresh();
  EXPECT_TRUE(accounts.Empty());
  EXPECT_FALSE(accounts.SignIn("alice", "password1"));
  // Neither looking nor a failed sign-in may create the file.
  EXPECT_FALSE(std::filesystem::exists(file));
  // So does an empty one (a first writer creates it empty, then fills it).
  WriteWhole(file, "");
  EXPECT_NO_THROW(accounts.Refresh());
  EXPECT_TRUE(accounts.Empty());
}

TEST_F(AccountsTest, SignInNeedsTheRightNameAndPassword) {
  accounts.AddUser("alice", Role::Operator, "alice-password");
  accounts.AddUser("bob", Role::Viewer, "bob-password");
  const auto alice = accounts.SignIn("alice", "alice-password");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->role, Role::Operator);
  EXPECT_FALSE(alice->stamp.empty());
  // Four near misses: another user's password, one character short, wrong case in the name, and an
  // unknown name with a password that is valid for somebody else.
  EXPECT_FALSE(accounts.SignIn("alice", "bob-password"));
  EXPECT_FALSE(accounts.SignIn("alice", "alice-passwor"));
  EXPECT_FALSE(accounts.SignIn("Alice", "alice-password"));
  EXPECT_FALSE(accounts.SignIn("carol", "alice-password"));
  const auto users = accounts.Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].name, "alice");
  EXPECT_EQ(users[1].name, "bob");
  EXPECT_THROW(accounts.AddUser("alice", Role::Viewer, "another-password"), EAccounts);
  // The refused duplicate asked for Viewer, so Operator shows that the first entry was not
  // overwritten.
  EXPECT_EQ(accounts.Find("alice")->role, Role::Operator);
  // Only hashes reach the file.
  EXPECT_EQ(ReadWhole(file).find("alice-password"), std::string::npos);
}

TEST_F(AccountsTest, NewPasswordChangesTheStampAndRetiresTheOld) {
  accounts.AddUser("alice", Role::Supervisor, "first-password");
  const std::string before = accounts.Find("alice")->stamp;
  accounts.SetPassword("alice", "second-password");
  // Whoever remembers the earlier stamp can tell from the difference that the password has changed
  // since.
  EXPECT_NE(accounts.Find("alice")->stamp, before);
  EXPECT_FALSE(accounts.SignIn("alice", "first-password"));
  EXPECT_TRUE(accounts.SignIn("alice", "second-password"));
  EXPECT_THROW(accounts.SetPassword("nobody", "second-password"), EAccounts);
}

TEST_F(AccountsTest, TokenNamesItsUserUntilRevoked) {
  accounts.AddUser("robot", Role::Operator, "robot-password");
  const NewToken token = accounts.MakeToken("robot");
  EXPECT_EQ(token.secret.rfind("q418t_" + token.id + "_", 0), 0u) << token.secret;
  ASSERT_TRUE(accounts.UserOfToken(token.secret));
  EXPECT_EQ(accounts.UserOfToken(token.secret)->name, "robot");
  EXPECT_EQ(ReadWhole(file).find(token.secret), std::string::npos);

  std::string tampered = token.secret;
  // Picks whichever of the two letters differs from the present one, so the altered token can't
  // equal the original by chance.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const NewToken other = accounts.MakeToken("robot");
  // Joins the second token's id to the first one's random part. The cut starts after the 6
  // characters of the prefix and the id, so the copied piece begins with the underscore. Both
  // halves exist in the file's records but don't belong together, and must be refused.
  const std::string otherIdSameRandom =
      "q418t_" + other.id + token.secret.substr(std::string("q418t_").size() + token.id.size());
  for (const std::string& wrong :
       {tampered, otherIdSameRandom, token.secret.substr(0, 20), std::string("q418t_"),
        std::string(), "Bearer " + token.secret}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(accounts.UserOfToken(wrong));
  }

  const auto tokens = accounts.Tokens();
  ASSERT_EQ(tokens.size(), 2u);
  // Both tokens belong to robot, so this holds whichever is listed first.
  EXPECT_EQ(tokens[0].user, "robot");
  // 10 characters of date, the T, 8 of time and the Z make 20.
  EXPECT_EQ(tokens[0].created.size(), 20u) << tokens[0].created;  // 2026-01-02T03:04:05Z

  accounts.RevokeToken(token.id);
  EXPECT_FALSE(accounts.UserOfToken(token.secret));
  EXPECT_TRUE(accounts.UserOfToken(other.secret));
  // A second revoke of the same id is an error, not a silent success.
  EXPECT_THROW(accounts.RevokeToken(token.id), EAccounts);
  EXPECT_THROW(accounts.MakeToken("nobody"), EAccounts);
}

TEST_F(AccountsTest, DeletingAUserDropsItsTokens) {
  accounts.AddUser("robot", Role::Operator, "robot-password");
  accounts.AddUser("keeper", Role::Viewer, "keeper-password");
  const NewToken robots = accounts.MakeToken("robot");
  const NewToken keepers = accounts.MakeToken("keeper");
  accounts.DeleteUser("robot");
  EXPECT_FALSE(accounts.Find("robot"));
  EXPECT_FALSE(accounts.UserOfToken(robots.secret));
  EXPECT_TRUE(accounts.UserOfToken(keepers.secret));
  ASSERT_EQ(accounts.Tokens().size(), 1u);
  EXPECT_THROW(accounts.DeleteUser("robot"), EAccounts);
  // A fresh reader agrees: the file holds no token of a missing user.
  Accounts reader(file, CheapCost());
  // A token line naming an unknown user makes Refresh throw, so a leftover robot token would fail
  // here.
  reader.Refresh();
  EXPECT_EQ(reader.Tokens().size(), 1u);
}

TEST_F(AccountsTest, FileIsOwnerOnlyWhenMadeAndWhenRewritten) {
  accounts.AddUser("alice", Role::Viewer, "alice-password");
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(file.string() + ".lock"), 0600u);
  // Somebody loosened it: the next change makes it private again.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  accounts.SetPassword("alice", "other-password");
  EXPECT_EQ(ModeOf(file), 0600u);
  accounts.DeleteUser("alice");
  // Deleting the last user rewrites the file instead of removing it; ModeOf would give 0xFFFF for
  // a missing one.
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(AccountsTest, RunningServiceSeesTheCommandsChangesAfterRefresh) {
  Accounts service(file, CheapCost());
  service.Refresh();
  accounts.AddUser("alice", Role::Operator, "alice-password");
  EXPECT_FALSE(service.Find("alice"));  // not before it looks again
  service.Refresh();
  ASSERT_TRUE(service.Find("alice"));
  const std::string stamp = service.Find("alice")->stamp;
  EXPECT_TRUE(service.SignIn("alice", "alice-password"));

  accounts.SetPassword("alice", "newer-password");
  service.Refresh();
  EXPECT_NE(service.Find("alice")->stamp, stamp);
  EXPECT_TRUE(service.SignIn("alice", "newer-password"));

  accounts.DeleteUser("alice");
  service.Refresh();
  EXPECT_FALSE(service.Find("alice"));

  // And the other way round: a change made through the service's object
  // does not lose what the command wrote meanwhile.
  accounts.AddUser("bob", Role::Viewer, "bob-password");
  // The service last refreshed before bob was added and isn't refreshed here, so AddUser must
  // itself take in the file's current content; writing from its old view would drop bob.
  service.AddUser("carol", Role::Viewer, "carol-password");
  accounts.Refresh();
  EXPECT_TRUE(accounts.Find("bob"));
  EXPECT_TRUE(accounts.Find("carol"));

  // A file that disappears empties the accounts at the next Refresh; the old ones don't linger.
  std::filesystem::remove(file);
  service.Refresh();
  EXPECT_TRUE(service.Empty());
}

// Each thread has its own Accounts object, so only the handling of the shared file can keep their
// changes apart.
TEST_F(AccountsTest, TwoWritersAtOnceLoseNoChange) {
  Accounts second(file, CheapCost());
  std::atomic<int> refused{0};
  // Prefixes a and b keep the names distinct, a0 to a7 and b0 to b7, so no refusal can come from a
  // duplicate. An exception leaving a thread would end the program, so refusals are counted and
  // checked after the joins.
  const auto addSome = [&](Accounts& a, const std::string& prefix) {
    for (int i = 0; i < 8; ++i) {
      try {
        a.AddUser(prefix + std::to_string(i), Role::Viewer, "some-password");
      } catch (const EAccounts&) {
        ++refused;
      }
    }
  };
  std::thread t1([&] { addSome(accounts, "a"); });
  std::thread t2([&] { addSome(second, "b"); });
  t1.join();
  t2.join();
  // Counts what reached the file, since either writer's own view may lack the other's last
  // additions.
  Accounts reader(file, CheapCost());
  reader.Refresh();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(reader.Users().size(), 16u);
}

TEST_F(AccountsTest, DamagedLineIsRefusedByNumberAndOldStateKept) {
  accounts.AddUser("alice", Role::Operator, "alice-password");
  const std::string good = ReadWhole(file);
  // A real hash and a digest of the right length, so that each row is wrong only in the part it
  // means to test.
  const std::string hash = HashPassword("x-password", CheapCost());
  const std::string sha(64, 'a');
  struct Row {
    std::string text;
    int line;
  };
  const Row rows[] = {
      {"# c\nuser bob viewer st\n", 2},
      {"user bob emperor st " + hash + "\n", 1},
      {"user .bob viewer st " + hash + "\n", 1},
      {"user bob viewer st notahash\n", 1},
      {"\nuser bob viewer st " + hash + "\nuser bob viewer st " + hash + "\n", 3},
      {"user bob viewer st " + hash + "\nsomething else\n", 2},
      {"user bob viewer st " + hash + "\ntoken abc bob " + sha.substr(1) +
           " 2026-01-01T00:00:00Z\n",
       2},
      {"user bob viewer st " + hash + "\ntoken a_b bob " + sha + " 2026-01-01T00:00:00Z\n", 2},
      {"user bob viewer st " + hash + "\n\ntoken abc carol " + sha + " 2026-01-01T00:00:00Z\n", 3},
  };
  Accounts service(file, CheapCost());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Brings alice back before each row, which also shows that the object recovers once the file
    // is sound again.
    WriteWhole(file, good);
    service.Refresh();
    WriteWhole(file, row.text);
    try {
      service.Refresh();
      ADD_FAILURE() << "accepted";
    } catch (const EAccounts& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file.string() + " line " + std::to_string(row.line) + ":"),
                std::string::npos)
          << what;
    }
    // Alice comes from the good text and bob from the damaged one, so nothing read before the bad
    // line may take effect.
    EXPECT_TRUE(service.Find("alice"));
    EXPECT_FALSE(service.Find("bob"));
    // A change is refused too and leaves the damaged file for a person to see.
    EXPECT_THROW(service.DeleteUser("alice"), EAccounts);
    EXPECT_EQ(ReadWhole(file), row.text);
  }
  // A well-formed file of the same kind is read.
  WriteWhole(file, "# c\n\nuser bob viewer st " + hash + "\r\ntoken abc bob " + sha +
                       " 2026-01-01T00:00:00Z\n");
  // Comment, blank line and a CRLF ending must all be accepted.
  service.Refresh();
  EXPECT_TRUE(service.SignIn("bob", "x-password"));
  EXPECT_EQ(service.Tokens().size(), 1u);
}

TEST_F(AccountsTest, BadNamesAndPasswordsAreRefused) {
  struct Row {
    std::string name;
    std::string password;
    bool validName;
    bool accepted;
  };
  // Eight times the two-byte UTF-8 form of one letter, to tell a limit in characters from one in
  // bytes.
  const std::string eightUmlauts =
      "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4";
  // Rows sit on both sides of each limit: names of 32 and 33 characters, passwords of 7 and 8, and
  // of 1024 and 1025. A valid name that isn't accepted means the password is at fault.
  const Row rows[] = {
      {"a.b_c-1", "12345678", true, true},
      {std::string(32, 'n'), std::string(1024, 'p'), true, true},
      {"umlaut", eightUmlauts, true, true},  // 8 characters, 16 bytes
      {"", "12345678", false, false},
      {".hidden", "12345678", false, false},
      {"-option", "12345678", false, false},
      {"two words", "12345678", false, false},
      {"a/b", "12345678", false, false},
      {"\xc3\xa4rger", "12345678", false, false},
      {std::string(33, 'n'), "12345678", false, false},
      {"schedule", "12345678", false, false},  // the schedule's own name in records and commits
      {"shortpw", "1234567", true, false},
      {"shortpw2", eightUmlauts.substr(0, 8), true, false},  // 8 bytes, 4 characters
      {"longpw", std::string(1025, 'p'), true, false},
  };
  // Accepted accounts pile up over the rows, so each row needs a name of its own.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " / " + std::to_string(row.password.size()));
    EXPECT_EQ(IsValidUserName(row.name), row.validName);
    if (row.accepted) {
      EXPECT_NO_THROW(accounts.AddUser(row.name, Role::Viewer, row.password));
      EXPECT_TRUE(accounts.SignIn(row.name, row.password));
    } else {
      EXPECT_THROW(accounts.AddUser(row.name, Role::Viewer, row.password), EAccounts);
      EXPECT_FALSE(accounts.Find(row.name));
    }
  }
  accounts.AddUser("alice", Role::Viewer, "alice-password");
  // A new password obeys the same minimum as a first one, and its refusal leaves the old one
  // working.
  EXPECT_THROW(accounts.SetPassword("alice", "short"), EAccounts);
  EXPECT_TRUE(accounts.SignIn("alice", "alice-password"));
}

TEST_F(AccountsTest, UnwritableFolderIsAFileFault) {
  Accounts nowhere(folder.Path("missing-folder") / "accounts", CheapCost());
  EXPECT_THROW(nowhere.AddUser("alice", Role::Viewer, "alice-password"), EAccountsFile);
  // The failed write must not leave alice in memory as if she had been saved.
  EXPECT_TRUE(nowhere.Empty());
}

}  // namespace
}  // namespace q418::service::auth
