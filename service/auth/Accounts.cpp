/*
 * Answers sign-ins and token lookups from an in-memory copy of the accounts file, and writes
 * changes back to it. Lookups take the mutex and see the state of the last load, so a caller has
 * to call Refresh to notice another process's change; until a first Refresh or change succeeds
 * there are no accounts. Changes go through Modify, which takes the lock file, then the mutex,
 * reads the file if it changed, edits a copy, replaces the file and adopts the copy. Slow password
 * hashing is done outside both locks.
 */
#include "service/auth/Accounts.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/UtcTimeText.h"
#include "platform/files/PrivateFile.h"
#include "platform/serial/PortError.h"
#include "service/auth/AccountsText.h"

namespace q418::service::auth {

namespace {

// 12 bytes come out of RandomText as 16 characters.
constexpr std::size_t kStampBytes = 12;
// 32 bytes come out of RandomText as 43 characters.
constexpr std::size_t kTokenSecretBytes = 32;
constexpr std::size_t kTokenIdLength = 8;
constexpr const char* kTokenPrefix = "q418t_";
// Far more than a file of accounts can hold: a larger one is not ours.
constexpr std::size_t kMaxFileBytes = 16 << 20;

std::size_t CharacterCount(const std::string& text) {
  // UTF-8: every byte but the continuation bytes starts a character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // In UTF-8 "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the result
    // is 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The limits count characters, not bytes. They apply to new passwords; SignIn does not check them.
void CheckPassword(const std::string& password) {
  const std::size_t n = CharacterCount(password);
  if (n < kMinPasswordLength) {
    throw EAccounts("a password needs at least " + std::to_string(kMinPasswordLength) +
                    " characters");
  }
  if (n > kMaxPasswordLength) {
    throw EAccounts("a password has at most " + std::to_string(kMaxPasswordLength) + " characters");
  }
}

// Names are written unquoted into a line split at spaces, so a space or line break in one would
// damage the file.
void CheckName(const std::string& name) {
  if (!IsValidUserName(name)) {
    throw EAccounts(
        "'" + name +
        "' is not a user name: 1 to 32 of A-Z a-z 0-9 . _ -, not starting with . or -, not '" +
        kScheduleName + "'");
  }
}

std::string NewTokenId() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  // sizeof counts the closing NUL, so the bound is 62 and the index runs from 0 to 61.
  for (std::size_t i = 0; i < kTokenIdLength; ++i)
    id += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return id;
}

std::string NowUtc() {
  return platform::UtcTimeText();
}

}  // namespace

bool IsValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '.' || name[0] == '-') return false;
  // The schedule's jobs carry this name in the audit trail and as the
  // author of their backups: a person by that name could pass for it.
  if (name == kScheduleName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The mutex guards version, read and state. The constructor sets file and cost and nothing changes
// them later, so they are read without it.
struct Accounts::Impl {
  std::string file;
  PasswordCost cost;
  mutable std::mutex mutex;
  platform::FileVersion version;  // of the file state was read from
  // False until a load succeeds, and again when the version after our own write is unknown;
  // RefreshLocked then loads whatever the version says.
  bool read = false;
  AccountsState state;

  std::once_flag dummyOnce;
  std::string dummyHash;

  // Checked in place of a missing user's hash, at the cost new hashes get,
  // so that an unknown name takes as long as a wrong password.
  const std::string& DummyHash() {
    std::call_once(dummyOnce, [&] { dummyHash = HashPassword(RandomText(16), cost); });
    return dummyHash;
  }

  // The caller holds the mutex. Everything is read into fresh first, so a throw leaves state,
  // version and read untouched.
  void RefreshLocked() {
    platform::FileVersion now;
    // The version is taken before the contents. If the file is replaced in between, the older
    // version is kept with the newer text and the next call reads again; the other way round, that
    // change would be missed.
    if (const int err = platform::ReadFileVersion(file, now); err != 0) {
      throw EAccountsFile("cannot read " + file + ": " + platform::ErrnoText(err));
    }
    if (read && now == version) return;
    AccountsState fresh;
    // Without a file fresh stays empty, so removing the file removes the accounts at the next
    // refresh.
    if (now.exists) {
      if (static_cast<std::size_t>(now.size) > kMaxFileBytes) {
        throw EAccounts(file + " is too large to be an accounts file");
      }
      std::ifstream in(file, std::ios::binary);
      if (!in) throw EAccountsFile("cannot open " + file);
      // (An empty file is no accounts: a first writer creates it empty.)
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (in.bad()) throw EAccountsFile("cannot read " + file);
      fresh = ParseAccountsText(text, file);
    }
    state = std::move(fresh);
    version = now;
    read = true;
  }

  // Reads the file afresh, lets change alter a copy of the accounts, writes
  // the copy and only then keeps it: a refused change or a failed write
  // leaves both the file and the accounts as they were.
  template <typename Change>
  void Modify(Change change) {
    // Declared outside the try block so that it is held until Modify returns, across reading,
    // changing and writing.
    std::unique_ptr<platform::ExclusiveFileLock> lock;
    try {
      lock = std::make_unique<platform::ExclusiveFileLock>(file + ".lock");
    } catch (const std::system_error& e) {
      throw EAccountsFile(std::string(e.what()));
    }
    // Taken after the lock file, so that waiting for another process does not hold up lookups
    // here.
    std::lock_guard guard(mutex);
    // The change must build on what is on disk now; otherwise the write would undo another
    // process's change.
    RefreshLocked();
    AccountsState next = state;
    change(next);
    if (const int err = platform::ReplacePrivateFileContents(file, AccountsTextOf(next));
        err != 0) {
      throw EAccountsFile("cannot write " + file + ": " + platform::ErrnoText(err));
    }
    state = std::move(next);
    // Our own write needs no reading back; a failed stat reads it next time.
    if (platform::ReadFileVersion(file, version) != 0) read = false;
  }

  // The reference points into s, so it lasts as long as that entry does.
  StoredUser& UserIn(AccountsState& s, const std::string& name) {
    const auto it = s.users.find(name);
    if (it == s.users.end()) throw EAccounts("no user '" + name + "'");
    return it->second;
  }
};

Accounts::Accounts(std::filesystem::path file) : Accounts(std::move(file), DefaultPasswordCost()) {}

Accounts::Accounts(std::filesystem::path file, PasswordCost cost)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = file.string();
  impl_->cost = cost;
}

Accounts::~Accounts() = default;

void Accounts::Refresh() {
  std::lock_guard guard(impl_->mutex);
  impl_->RefreshLocked();
}

bool Accounts::Empty() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->state.users.empty();
}

std::vector<User> Accounts::Users() const {
  std::lock_guard guard(impl_->mutex);
  std::vector<User> users;
  // The map is ordered by byte value: "Zoe" comes before "adam".
  for (const auto& [name, stored] : impl_->state.users) users.push_back(stored.user);
  return users;
}

std::optional<User> Accounts::Find(const std::string& name) const {
  std::lock_guard guard(impl_->mutex);
  const auto it = impl_->state.users.find(name);
  if (it == impl_->state.users.end()) return std::nullopt;
  return it->second.user;
}

std::optional<User> Accounts::SignIn(const std::string& name, const std::string& password) const {
  std::optional<StoredUser> stored;
  {
    std::lock_guard guard(impl_->mutex);
    const auto it = impl_->state.users.find(name);
    // A copy, because the entry may be changed or erased while the hash is checked without the
    // lock.
    if (it != impl_->state.users.end()) stored = it->second;
  }
  // The hash is checked outside the lock: other requests go on meanwhile.
  if (!stored) {
    // The result is dropped: this call is made for the time it takes.
    VerifyPassword(impl_->DummyHash(), password);
    return std::nullopt;
  }
  if (!VerifyPassword(stored->passwordHash, password)) return std::nullopt;
  // The stamp belongs to the entry the password was checked against, so a password changed
  // meanwhile shows as a differing stamp.
  return stored->user;
}

std::optional<User> Accounts::UserOfToken(const std::string& secret) const {
  // "q418t_<id>_<random>"; ids have no '_'.
  const std::string prefix = kTokenPrefix;
  if (secret.rfind(prefix, 0) != 0) return std::nullopt;
  // The prefix has 6 characters, so the search starts at 6. In "q418t_Ab3dE5gH_x" it finds 14, and
  // the id is the 14 - 6 = 8 characters between. Later '_' characters belong to the random part.
  const auto end = secret.find('_', prefix.size());
  if (end == std::string::npos) return std::nullopt;
  const std::string id = secret.substr(prefix.size(), end - prefix.size());
  // The hash covers the whole token, prefix and id included, just as MakeToken stores it.
  const std::string hash = Sha256Hex(secret);
  std::lock_guard guard(impl_->mutex);
  const auto token = impl_->state.tokens.find(id);
  if (token == impl_->state.tokens.end() || !SameText(token->second.secretSha256, hash)) {
    return std::nullopt;
  }
  // The user is looked up afresh, so the token carries the role the account has now.
  const auto user = impl_->state.users.find(token->second.info.user);
  if (user == impl_->state.users.end()) return std::nullopt;
  return user->second.user;
}

std::vector<TokenInfo> Accounts::Tokens() const {
  std::lock_guard guard(impl_->mutex);
  std::vector<TokenInfo> tokens;
  for (const auto& [id, stored] : impl_->state.tokens) tokens.push_back(stored.info);
  // Times in one ISO 8601 UTC format sort as text. Equal times keep the map's order, by id.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const TokenInfo& a, const TokenInfo& b) { return a.created < b.created; });
  return tokens;
}

void Accounts::AddUser(const std::string& name, Role role, const std::string& password) {
  CheckName(name);
  CheckPassword(password);
  // RoleName gives "?" for a value outside the enum and ParseRole refuses that, so no role is
  // written that could not be read back.
  if (!ParseRole(RoleName(role))) throw EAccounts("unknown role");
  // Hashed before Modify, so that neither lock is held during the slow part.
  const std::string hash = HashPassword(password, impl_->cost);
  impl_->Modify([&](AccountsState& s) {
    // Tested inside Modify, after the refresh, so that a user just added by another process is
    // seen.
    if (s.users.count(name)) throw EAccounts("user '" + name + "' exists already");
    // A new random stamp sets this account apart from a deleted one of the same name, whose
    // sessions carry the old stamp.
    s.users[name] = StoredUser{User{name, role, RandomText(kStampBytes)}, hash};
  });
}

// Role and tokens stay as they are; the new stamp is what tells sessions opened under the old
// password apart.
void Accounts::SetPassword(const std::string& name, const std::string& password) {
  CheckPassword(password);
  const std::string hash = HashPassword(password, impl_->cost);
  impl_->Modify([&](AccountsState& s) {
    StoredUser& user = impl_->UserIn(s, name);
    user.passwordHash = hash;
    user.user.stamp = RandomText(kStampBytes);
  });
}

void Accounts::DeleteUser(const std::string& name) {
  impl_->Modify([&](AccountsState& s) {
    // Called for its throw when the user is unknown.
    impl_->UserIn(s, name);
    s.users.erase(name);
    // ParseAccountsText refuses a file with a token of an unknown user, so the tokens must go in
    // the same write.
    std::erase_if(s.tokens, [&](const auto& entry) { return entry.second.info.user == name; });
  });
}

NewToken Accounts::MakeToken(const std::string& user) {
  NewToken token;
  impl_->Modify([&](AccountsState& s) {
    impl_->UserIn(s, user);
    // Draws again while the id is taken; s is up to date and the lock file is held, so the id is
    // still free when written.
    do token.id = NewTokenId();
    while (s.tokens.count(token.id));
    token.secret = kTokenPrefix + token.id + "_" + RandomText(kTokenSecretBytes);
    s.tokens[token.id] = StoredToken{TokenInfo{token.id, user, NowUtc()}, Sha256Hex(token.secret)};
  });
  // Reached once the file is written: a failed write throws, and no unrecorded token is handed
  // out.
  return token;
}

void Accounts::RevokeToken(const std::string& id) {
  impl_->Modify([&](AccountsState& s) {
    // erase returns 0 for an unknown id, and the throw comes before anything is written.
    if (!s.tokens.erase(id)) throw EAccounts("no token '" + id + "'");
  });
}

}  // namespace q418::service::auth
