// The accounts file's text, read and written as a whole:
//   # comment
//   user NAME ROLE STAMP $argon2id$...
//   token ID NAME SHA256-OF-SECRET CREATED
// Internal to Accounts; a plain value so that reading and writing are tested
// without files.
#pragma once

#include <map>
#include <string>

#include "service/auth/Accounts.h"

namespace q418::service::auth {

struct StoredUser {
  User user;
  std::string passwordHash;
};

struct StoredToken {
  TokenInfo info;
  std::string secretSha256;  // hex
};

struct AccountsState {
  std::map<std::string, StoredUser> users;    // by name
  std::map<std::string, StoredToken> tokens;  // by id
};

// Throws EAccounts "<fileName> line N: ..." for a damaged line.
AccountsState ParseAccountsText(const std::string& text, const std::string& fileName);
std::string AccountsTextOf(const AccountsState& state);

// Token ids: what MakeToken makes and what a token's text may name.
bool IsValidTokenId(const std::string& id);

}  // namespace q418::service::auth
