/*
 * Carries out the account commands of q418d: checks the words, makes one change or prints one
 * listing through Accounts, and returns an exit status. Bad usage is answered before Change or
 * Read is entered, so it is not passed to the recorded callback. Commands that alter accounts run
 * as a lambda inside Change, which reports success and failure alike; the listings run inside
 * Read, which reports neither. A lambda refuses by throwing Refusal, and Change turns that into
 * the message and the status.
 */
#include "service/auth/AccountCommands.h"

#include <istream>
#include <ostream>

namespace q418::service::auth {

namespace {

constexpr int kOk = 0;
constexpr int kUsage = 64;      // EX_USAGE
constexpr int kRefused = 65;    // EX_DATAERR
constexpr int kFileFault = 74;  // EX_IOERR

constexpr const char* kUsageText =
    "usage: q418d adduser NAME --role viewer|operator|supervisor [--password-stdin]\n"
    "       q418d passwd NAME [--password-stdin]\n"
    "       q418d deluser NAME\n"
    "       q418d users\n"
    "       q418d token NAME\n"
    "       q418d tokens\n"
    "       q418d revoke ID\n"
    "A password is asked twice on the terminal, or read as the first line of\n"
    "standard input with --password-stdin.\n";

// The words after the command: names in order, and the options.
struct Words {
  std::vector<std::string> names;
  // The word as given; RunAccountCommand parses it, and bad usage follows if adduser lacks it or
  // it names no role.
  std::optional<std::string> role;
  bool passwordStdin = false;
};

// nullopt for a word this command does not take.
std::optional<Words> ParseWords(const std::vector<std::string>& args, bool takesRole,
                                bool takesPasswordStdin) {
  Words words;
  // Starts at 1, since args[0] is the command itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A second --role, or one with no word after it, fails this test and ends at the dash check
    // below as bad usage.
    if (takesRole && a == "--role" && i + 1 < args.size() && !words.role) {
      words.role = args[++i];
    } else if (takesRole && a.rfind("--role=", 0) == 0 && !words.role) {
      // Skips the 7 characters of "--role=": "--role=viewer" leaves "viewer".
      words.role = a.substr(7);
    } else if (takesPasswordStdin && a == "--password-stdin") {
      words.passwordStdin = true;
    } else if (!a.empty() && a[0] == '-') {
      return std::nullopt;
    } else {
      // An empty word lands here too and counts as a name.
      words.names.push_back(a);
    }
  }
  return words;
}

// A change refused: its message and exit status, before or while making it.
struct Refusal {
  std::string message;
  int status;
};

std::string ReadPassword(const std::string& name, bool fromStdin, CommandIo& io) {
  if (fromStdin) {
    std::string line;
    if (!std::getline(io.in, line)) throw Refusal{"no password on standard input", kRefused};
    // getline drops only the LF, so a line ending in CR LF would otherwise leave a CR in the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  const auto ask = [&](const std::string& prompt) {
    std::optional<std::string> answer;
    // A missing callback and one that returns nothing are treated alike: there is no terminal to
    // ask on.
    if (io.askPassword) answer = io.askPassword(prompt);
    if (!answer) {
      throw Refusal{"no terminal to ask the password on: give it with --password-stdin", kUsage};
    }
    return *answer;
  };
  const std::string first = ask("Password for " + name + ": ");
  if (ask("Again: ") != first) throw Refusal{"the two passwords differ", kRefused};
  return first;
}

class Runner {
 public:
  Runner(Accounts& accounts, CommandIo& io,
         const std::function<void(const AccountChange&)>& recorded)
      : accounts_(accounts), io_(io), recorded_(recorded) {}

  // Runs one change: work makes it and says what it did; every outcome is
  // recorded once.
  template <typename Work>
  int Change(const std::string& act, const std::string& account, Work work) {
    // work receives this by reference and fills in what it learns, such as a token id. Whatever it
    // set before throwing is still recorded.
    AccountChange change{act, account, {}, true, {}};
    int status = kOk;
    try {
      // Inside the try, so that a failed refresh is recorded as a failure of this command.
      accounts_.Refresh();
      work(change);
    } catch (const Refusal& r) {
      change.error = r.message;
      status = r.status;
    } catch (const EAccountsFile& e) {
      change.error = e.what();
      status = kFileFault;
    } catch (const EAccounts& e) {
      change.error = e.what();
      status = kRefused;
    } catch (const std::exception& e) {  // no memory for a hash
      change.error = e.what();
      status = kFileFault;
    }
    change.ok = status == kOk;
    if (!change.ok) io_.err << "q418d " << act << ": " << change.error << "\n";
    // Outside the try: an exception from the callback reaches the caller, and by then a successful
    // change has already been made.
    if (recorded_) recorded_(change);
    return status;
  }

  // Reads without changing anything: nothing is recorded.
  template <typename Work>
  int Read(const std::string& act, Work work) {
    // Refusal is not handled here, so work must not throw one; exceptions other than the two
    // account errors pass to the caller.
    try {
      accounts_.Refresh();
      work();
      return kOk;
    } catch (const EAccountsFile& e) {
      io_.err << "q418d " << act << ": " << e.what() << "\n";
      return kFileFault;
    } catch (const EAccounts& e) {
      io_.err << "q418d " << act << ": " << e.what() << "\n";
      return kRefused;
    }
  }

  void MustExist(const std::string& name) {
    if (!accounts_.Find(name)) throw Refusal{"no user '" + name + "'", kRefused};
  }

  // References only: the accounts, the streams and the callback must outlive the Runner.
  Accounts& accounts_;
  CommandIo& io_;
  const std::function<void(const AccountChange&)>& recorded_;
};

int Usage(CommandIo& io) {
  io.err << kUsageText;
  return kUsage;
}

}  // namespace

bool IsAccountCommand(const std::string& word) {
  for (const char* command :
       {"adduser", "passwd", "deluser", "users", "token", "tokens", "revoke"}) {
    if (word == command) return true;
  }
  return false;
}

int RunAccountCommand(const std::vector<std::string>& args, Accounts& accounts, CommandIo io,
                      const std::function<void(const AccountChange&)>& recorded) {
  if (args.empty() || !IsAccountCommand(args[0])) return Usage(io);
  const std::string& command = args[0];
  const auto words =
      ParseWords(args, command == "adduser", command == "adduser" || command == "passwd");
  if (!words) return Usage(io);
  // The count must match exactly: "users bob" and "passwd" alone are both bad usage.
  const std::size_t names = command == "users" || command == "tokens" ? 0 : 1;
  if (words->names.size() != names) return Usage(io);
  // For revoke this holds the token's ID, not a user's name.
  const std::string name = names ? words->names[0] : std::string();
  Runner run(accounts, io, recorded);

  if (command == "adduser") {
    if (!words->role) return Usage(io);
    const auto role = ParseRole(*words->role);
    if (!role) return Usage(io);
    return run.Change("adduser", name, [&](AccountChange&) {
      // Refused before the password is asked, when the name cannot be had.
      if (!IsValidUserName(name)) throw Refusal{"'" + name + "' is not a user name", kRefused};
      if (accounts.Find(name)) throw Refusal{"user '" + name + "' exists already", kRefused};
      accounts.AddUser(name, *role, ReadPassword(name, words->passwordStdin, io));
      io.out << "added " << name << " (" << RoleName(*role) << ")\n";
    });
  }
  if (command == "passwd") {
    return run.Change("passwd", name, [&](AccountChange&) {
      // Checked first, so that nobody types a password twice for a user who does not exist.
      run.MustExist(name);
      accounts.SetPassword(name, ReadPassword(name, words->passwordStdin, io));
      io.out << "changed the password of " << name << "\n";
    });
  }
  if (command == "deluser") {
    return run.Change("deluser", name, [&](AccountChange&) {
      accounts.DeleteUser(name);
      io.out << "deleted " << name << " and its tokens\n";
    });
  }
  if (command == "token") {
    return run.Change("token", name, [&](AccountChange& change) {
      const NewToken token = accounts.MakeToken(name);
      // The record gets the id, not the secret.
      change.token = token.id;
      // The secret goes alone to out and the explanation to err, so redirected output holds just
      // the token.
      io.out << token.secret << "\n";
      io.err << "This is token " << token.id << " of " << name
             << ": keep it now, it cannot be shown again.\n";
    });
  }
  if (command == "revoke") {
    return run.Change("revoke", {}, [&](AccountChange& change) {
      // Set before anything can fail, so a refused revoke still records which ID was asked for.
      change.token = name;
      // The owner is looked up while the token is still listed; with no match the account stays
      // empty.
      for (const TokenInfo& t : accounts.Tokens()) {
        if (t.id == name) change.account = t.user;
      }
      accounts.RevokeToken(name);
      io.out << "revoked token " << name << "\n";
    });
  }
  if (command == "users") {
    return run.Read("users", [&] {
      for (const User& u : accounts.Users()) io.out << u.name << " " << RoleName(u.role) << "\n";
    });
  }
  // Only "tokens" gets this far: each other command has returned above.
  return run.Read("tokens", [&] {
    for (const TokenInfo& t : accounts.Tokens())
      io.out << t.id << " " << t.user << " " << t.created << "\n";
  });
}

}  // namespace q418::service::auth
