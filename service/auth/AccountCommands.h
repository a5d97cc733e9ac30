// q418d's account commands, run on the service's computer by whoever may
// write its state folder:
//   q418d adduser NAME --role viewer|operator|supervisor [--password-stdin]
//   q418d passwd NAME [--password-stdin]
//   q418d deluser NAME
//   q418d users
//   q418d token NAME            a new API token for NAME, shown once
//   q418d tokens                the tokens (id, user, made), never the secrets
//   q418d revoke ID             revokes a token
// A password is asked twice on a terminal (not echoed), or read as the
// first line of stdin with --password-stdin.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "service/auth/Accounts.h"

namespace q418::service::auth {

// A change to record in the audit trail: act ("adduser", "passwd",
// "deluser", "token", "revoke"), the account concerned, the outcome.
struct AccountChange {
  std::string act;
  std::string account;
  std::string token;  // the token's id, for "token" and "revoke"
  bool ok = true;
  std::string error;
};

struct CommandIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Reads a password from the terminal without echo; nullopt when stdin is
  // not a terminal.
  std::function<std::optional<std::string>(const std::string& prompt)> askPassword;
};

bool IsAccountCommand(const std::string& word);

// args: the words after q418d (the command first). The exit status: 0, 64
// for bad usage, 65 for a refused change (or a damaged accounts file), 74
// for a file that cannot be read or written. recorded is called once for
// each change tried (a command that changes something, used correctly),
// whether it was made or not. The secret of a new token goes alone to
// io.out, the note that it is shown only once to io.err, so that a script
// can capture it.
int RunAccountCommand(const std::vector<std::string>& args, Accounts& accounts, CommandIo io,
                      const std::function<void(const AccountChange&)>& recorded);

}  // namespace q418::service::auth
