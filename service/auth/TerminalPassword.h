// Asking a password on the terminal without echoing it, for the account
// commands run by a person.
#pragma once

#include <optional>
#include <string>

namespace q418::service::auth {

// Shows prompt and reads one line from the controlling terminal (or from
// standard input when that is one) with echo off; the echo comes back
// whatever happens. nullopt when there is no terminal or it is closed.
std::optional<std::string> AskPasswordOnTerminal(const std::string& prompt);

}  // namespace q418::service::auth
