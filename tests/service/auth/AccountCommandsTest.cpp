/*
 * Drives RunAccountCommand over a throwaway accounts file, with string streams for input, output
 * and errors and a scripted function in place of the terminal. CommandRun gathers these pieces,
 * and its Run leaves behind the exit status, both output texts, the prompts asked and the changes
 * reported, which the tests then compare. The table test gives each row its own CommandRun, so no
 * row sees accounts another has changed. The token test keeps one run across several commands,
 * where order matters: the id reported by the first command is what the last one revokes.
 */
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "AuthTestFolder.h"
#include "service/auth/AccountCommands.h"

namespace q418::service::auth {
namespace {

using test::CheapCost;

// One run of a command against accounts that hold alice (operator,
// "alice-password") and nothing else.
struct CommandRun {
  // Declared before accounts, whose path comes from it; destruction runs in reverse, so the folder
  // is removed only after accounts is gone.
  test::AuthTestFolder folder;
  Accounts accounts{folder.Path("accounts"), CheapCost()};
  std::istringstream in;
  // Both gather text over successive Run calls, so a test that checks one command's output empties
  // the stream first.
  std::ostringstream out, err;
  std::deque<std::string> answers;  // what the fake terminal answers, in order
  bool terminal = true;
  std::vector<std::string> prompts;
  std::vector<AccountChange> changes;

  // Alice is added directly, not through a command, so changes starts out empty.
  CommandRun() { accounts.AddUser("alice", Role::Operator, "alice-password"); }

  // Returns the exit status; everything else a test inspects stays in the members.
  int Run(const std::vector<std::string>& args, const std::string& input = {}) {
    in.str(input);
    CommandIo io{in, out, err, [this](const std::string& prompt) -> std::optional<std::string> {
                   // Noted before the answer is decided, so prompts also lists a question that got
                   // no answer.
                   prompts.push_back(prompt);
                   // Running out of answers looks the same to the command as having no terminal.
                   if (!terminal || answers.empty()) return std::nullopt;
                   std::string a = answers.front();
                   answers.pop_front();
                   return a;
                 }};
    return RunAccountCommand(args, accounts, io,
                             [this](const AccountChange& c) { changes.push_back(c); });
  }
};

TEST(AccountCommands, TableOfOutcomes) {
  struct Row {
    std::vector<std::string> args;
    std::string stdinText;
    std::vector<std::string> answers;  // empty: no terminal
    int status;
    std::string inErr;     // a piece of what goes to err
    bool recorded;         // a change was tried
    std::string signInAs;  // name/password that works afterwards, when set
    std::string signInPassword;
  };
  // The sign-in columns also prove that a refused change altered nothing: passwd alice answered
  // with alice-second and alice-other ends in 65, and alice-password must still work. The input
  // "bob-password\r\nsecond line\n" must yield just bob-password, so the line ending is dropped
  // and later lines are ignored.
  const std::vector<Row> rows = {
      // Bad usage: 64, the usage text, nothing recorded.
      {{}, "", {}, 64, "usage:", false, "", ""},
      {{"frobnicate"}, "", {}, 64, "usage:", false, "", ""},
      {{"adduser", "bob"}, "", {}, 64, "usage:", false, "", ""},
      {{"adduser", "bob", "--role", "king"}, "", {}, 64, "usage:", false, "", ""},
      {{"adduser", "bob", "--role"}, "", {}, 64, "usage:", false, "", ""},
      {{"adduser", "bob", "extra", "--role", "viewer"}, "", {}, 64, "usage:", false, "", ""},
      {{"adduser", "bob", "--role", "viewer", "--force"}, "", {}, 64, "usage:", false, "", ""},
      {{"passwd"}, "", {}, 64, "usage:", false, "", ""},
      {{"passwd", "alice", "--role", "viewer"}, "", {}, 64, "usage:", false, "", ""},
      {{"deluser", "alice", "--password-stdin"}, "", {}, 64, "usage:", false, "", ""},
      {{"users", "alice"}, "", {}, 64, "usage:", false, "", ""},
      {{"revoke"}, "", {}, 64, "usage:", false, "", ""},
      // No terminal and no --password-stdin: a usage fault of its own.
      {{"adduser", "bob", "--role", "viewer"}, "", {}, 64, "--password-stdin", true, "", ""},
      // Changes made.
      {{"adduser", "bob", "--role", "viewer", "--password-stdin"},
       "bob-password\n",
       {},
       0,
       "",
       true,
       "bob",
       "bob-password"},
      {{"adduser", "--role=supervisor", "--password-stdin", "bob"},
       "bob-password\r\nsecond line\n",
       {},
       0,
       "",
       true,
       "bob",
       "bob-password"},
      {{"adduser", "bob", "--role", "viewer"},
       "",
       {"bob-password", "bob-password"},
       0,
       "",
       true,
       "bob",
       "bob-password"},
      {{"passwd", "alice", "--password-stdin"},
       "alice-second",
       {},
       0,
       "",
       true,
       "alice",
       "alice-second"},
      {{"passwd", "alice"},
       "",
       {"alice-second", "alice-second"},
       0,
       "",
       true,
       "alice",
       "alice-second"},
      {{"deluser", "alice"}, "", {}, 0, "", true, "", ""},
      // Changes refused: 65, recorded as failed.
      {{"adduser", "alice", "--role", "viewer", "--password-stdin"},
       "other-password\n",
       {},
       65,
       "exists",
       true,
       "alice",
       "alice-password"},
      {{"adduser", ".bob", "--role", "viewer", "--password-stdin"},
       "bob-password\n",
       {},
       65,
       "not a user name",
       true,
       "",
       ""},
      {{"adduser", "bob", "--role", "viewer", "--password-stdin"},
       "short\n",
       {},
       65,
       "at least 8",
       true,
       "",
       ""},
      {{"adduser", "bob", "--role", "viewer", "--password-stdin"},
       "",
       {},
       65,
       "no password",
       true,
       "",
       ""},
      {{"adduser", "bob", "--role", "viewer"},
       "",
       {"bob-password", "bob-passw0rd"},
       65,
       "differ",
       true,
       "",
       ""},
      {{"passwd", "nobody", "--password-stdin"},
       "some-password\n",
       {},
       65,
       "no user",
       true,
       "",
       ""},
      {{"passwd", "alice"},
       "",
       {"alice-second", "alice-other"},
       65,
       "differ",
       true,
       "alice",
       "alice-password"},
      {{"deluser", "nobody"}, "", {}, 65, "no user", true, "", ""},
      {{"token", "nobody"}, "", {}, 65, "no user", true, "", ""},
      {{"revoke", "nosuchid"}, "", {}, 65, "no token", true, "", ""},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    CommandRun run;
    // A row needs a terminal exactly when it scripts answers, so the flag is derived from them.
    run.terminal = !row.answers.empty();
    run.answers.assign(row.answers.begin(), row.answers.end());
    EXPECT_EQ(run.Run(row.args, row.stdinText), row.status);
    // Searching for an empty piece would match any text, so an empty column demands that err be
    // empty instead.
    if (row.inErr.empty()) {
      EXPECT_EQ(run.err.str(), "");
    } else {
      EXPECT_NE(run.err.str().find(row.inErr), std::string::npos) << run.err.str();
    }
    // Stops the test on a wrong count, because changes[0] is read next.
    ASSERT_EQ(run.changes.size(), row.recorded ? 1u : 0u);
    if (row.recorded) {
      EXPECT_EQ(run.changes[0].act, row.args[0]);
      // Success and an empty error text must both go with status 0. The row without terminal or
      // --password-stdin ends in 64 yet is recorded, so it must carry ok false and an error.
      EXPECT_EQ(run.changes[0].ok, row.status == 0);
      EXPECT_EQ(run.changes[0].error.empty(), row.status == 0);
    }
    if (!row.signInAs.empty()) {
      EXPECT_TRUE(run.accounts.SignIn(row.signInAs, row.signInPassword));
    }
    // No failing row may leave a half-made bob behind.
    if (row.status != 0) {
      EXPECT_FALSE(run.accounts.Find("bob"));
    }
    // This row has no sign-in to prove its effect, so the missing account is checked directly.
    if (row.args == std::vector<std::string>{"deluser", "alice"}) {
      EXPECT_FALSE(run.accounts.Find("alice"));
    }
  }
}

TEST(AccountCommands, InteractivePasswordIsAskedTwiceAndNotBeforeTheNameIsChecked) {
  CommandRun run;
  run.answers = {"bob-password", "bob-password"};
  ASSERT_EQ(run.Run({"adduser", "bob", "--role", "operator"}), 0);
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(run.prompts, (std::vector<std::string>{"Password for bob: ", "Again: "}));
  EXPECT_EQ(run.accounts.Find("bob")->role, Role::Operator);

  CommandRun refused;
  // Answers are ready here, so the empty prompt list shows that the unknown name alone stopped the
  // command before it asked.
  refused.answers = {"some-password", "some-password"};
  EXPECT_EQ(refused.Run({"passwd", "nobody"}), 65);
  EXPECT_TRUE(refused.prompts.empty());
}

TEST(AccountCommands, TokenShownOnceListedAndRevoked) {
  CommandRun run;
  ASSERT_EQ(run.Run({"token", "alice"}), 0);
  std::string secret = run.out.str();
  // back() on an empty string is undefined, hence the fatal check first.
  ASSERT_FALSE(secret.empty());
  ASSERT_EQ(secret.back(), '\n');
  secret.pop_back();
  // The notice goes to err, leaving out with the secret and its newline alone, ready to be piped.
  EXPECT_NE(run.err.str().find("cannot be shown again"), std::string::npos) << run.err.str();
  ASSERT_TRUE(run.accounts.UserOfToken(secret));
  ASSERT_EQ(run.changes.size(), 1u);
  const std::string id = run.changes[0].token;
  // rfind from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(secret.rfind("q418t_" + id + "_", 0), 0u);
  EXPECT_EQ(run.changes[0].account, "alice");

  run.out.str("");
  ASSERT_EQ(run.Run({"tokens"}), 0);
  // The trailing 20 is the beginning of the creation year, as in 2026, so the check doesn't depend
  // on the day it runs.
  EXPECT_EQ(run.out.str().rfind(id + " alice 20", 0), 0u) << run.out.str();
  EXPECT_EQ(run.out.str().find(secret), std::string::npos);

  run.out.str("");
  ASSERT_EQ(run.Run({"users"}), 0);
  EXPECT_EQ(run.out.str(), "alice operator\n");

  ASSERT_EQ(run.Run({"revoke", id}), 0);
  EXPECT_FALSE(run.accounts.UserOfToken(secret));
  // Still only two: listing tokens and users reports no change.
  ASSERT_EQ(run.changes.size(), 2u);
  EXPECT_EQ(run.changes[1].act, "revoke");
  EXPECT_EQ(run.changes[1].token, id);
  // The command was given just the id, yet the record names the token's owner.
  EXPECT_EQ(run.changes[1].account, "alice");
}

TEST(AccountCommands, FileThatCannotBeWrittenOrReadGivesItsOwnStatus) {
  test::AuthTestFolder folder;
  // The parent folder is never created, so the accounts file can't be written there.
  Accounts nowhere(folder.Path("missing-folder") / "accounts", CheapCost());
  std::istringstream in("bob-password\n");
  std::ostringstream out, err;
  std::vector<AccountChange> changes;
  const auto record = [&](const AccountChange& c) { changes.push_back(c); };
  EXPECT_EQ(RunAccountCommand({"adduser", "bob", "--role", "viewer", "--password-stdin"}, nowhere,
                              CommandIo{in, out, err, {}}, record),
            74);
  // A change that fails at the file is still reported, marked as not ok.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].ok);

  // A damaged file refuses every command, naming the line.
  const auto file = folder.Path("accounts");
  // The line ends after the role, without the stamp and hash that a user line needs.
  test::WriteWhole(file, "user bob viewer\n");
  Accounts damaged(file, CheapCost());
  EXPECT_EQ(RunAccountCommand({"users"}, damaged, CommandIo{in, out, err, {}}, record), 65);
  EXPECT_NE(err.str().find("line 1"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace q418::service::auth
