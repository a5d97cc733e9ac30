/*
 * Turns the accounts file's text into an AccountsState and back. ParseAccountsText splits each
 * line at white space, has CheckUser or CheckToken test it against the entries read so far, and
 * last makes sure that each token has its user. One bad line refuses the whole text, so a caller
 * does not get half the accounts. Fields are written without quoting, so they must not contain
 * white space.
 */
#include "service/auth/AccountsText.h"

#include <sstream>
#include <vector>

namespace q418::service::auth {

namespace {

constexpr const char* kHeader =
    "# q418d accounts: changed by q418d adduser, passwd, deluser, token, revoke\n";

// Runs of spaces, tabs and a trailing carriage return are skipped, so a blank line gives no
// fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// False for empty text, unlike std::all_of.
bool AllOf(const std::string& text, bool (*ok)(char)) {
  for (char c : text) {
    if (!ok(c)) return false;
  }
  return !text.empty();
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsUrlSafe(char c) {
  return IsAlnum(c) || c == '-' || c == '_';
}
bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
// Bytes from 0x80 up fail whether char is signed (negative) or not (above 0x7f).
bool IsPrintable(char c) {
  return c > ' ' && c < 0x7f;
}

// Why the fields of one line are not an entry, or empty when they are.
std::string CheckUser(const std::vector<std::string>& f, const AccountsState& state) {
  if (f.size() != 5) return "a user line has 5 fields";
  if (!IsValidUserName(f[1])) return "bad user name '" + f[1] + "'";
  if (!ParseRole(f[2])) return "unknown role '" + f[2] + "'";
  if (!AllOf(f[3], IsUrlSafe)) return "bad stamp";
  // Tests the prefix and characters only; for a hash that does not decode, VerifyPassword returns
  // false.
  if (f[4].rfind("$argon2id$", 0) != 0 || !AllOf(f[4], IsPrintable)) return "not an Argon2id hash";
  if (state.users.count(f[1])) return "user '" + f[1] + "' again";
  return {};
}

std::string CheckToken(const std::vector<std::string>& f, const AccountsState& state) {
  if (f.size() != 5) return "a token line has 5 fields";
  if (!IsValidTokenId(f[1])) return "bad token id '" + f[1] + "'";
  if (!IsValidUserName(f[2])) return "bad user name '" + f[2] + "'";
  // Lower case is required because Sha256Hex writes it and SameText compares byte by byte.
  if (f[3].size() != 64 || !AllOf(f[3], IsLowerHex)) return "not a SHA-256 in hex";
  if (!AllOf(f[4], IsPrintable)) return "bad time";
  if (state.tokens.count(f[1])) return "token '" + f[1] + "' again";
  return {};
}

}  // namespace

// Without '_' in an id, UserOfToken can find where it ends.
bool IsValidTokenId(const std::string& id) {
  return id.size() <= 32 && AllOf(id, IsAlnum);
}

AccountsState ParseAccountsText(const std::string& text, const std::string& fileName) {
  AccountsState state;
  std::map<std::string, int> tokenLines;  // for a token whose user is missing
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Comments and blank lines count too, so the number matches an editor's.
    ++number;
    const auto fail = [&](const std::string& why) {
      throw EAccounts(fileName + " line " + std::to_string(number) + ": " + why);
    };
    const auto f = Fields(line);
    // The test for no fields comes first, as f[0] needs one. Comments are not kept: the next write
    // puts back just kHeader.
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0] == "user") {
      if (auto why = CheckUser(f, state); !why.empty()) fail(why);
      // CheckUser has accepted the role, so ParseRole has a value here.
      state.users[f[1]] = StoredUser{User{f[1], *ParseRole(f[2]), f[3]}, f[4]};
    } else if (f[0] == "token") {
      if (auto why = CheckToken(f, state); !why.empty()) fail(why);
      state.tokens[f[1]] = StoredToken{TokenInfo{f[1], f[2], f[4]}, f[3]};
      tokenLines[f[1]] = number;
    } else {
      fail("unknown entry '" + f[0] + "'");
    }
  }
  // Done after the last line, so a token may stand above its user.
  for (const auto& [id, token] : state.tokens) {
    if (!state.users.count(token.info.user)) {
      throw EAccounts(fileName + " line " + std::to_string(tokenLines[id]) +
                      ": token of unknown user '" + token.info.user + "'");
    }
  }
  return state;
}

std::string AccountsTextOf(const AccountsState& state) {
  std::string text = kHeader;
  for (const auto& [name, u] : state.users) {
    text += "user " + name + " " + RoleName(u.user.role) + " " + u.user.stamp + " " +
            u.passwordHash + "\n";
  }
  for (const auto& [id, t] : state.tokens) {
    text += "token " + id + " " + t.info.user + " " + t.secretSha256 + " " + t.info.created + "\n";
  }
  return text;
}

}  // namespace q418::service::auth
