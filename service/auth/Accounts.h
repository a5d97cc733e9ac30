// The service's accounts and API tokens, kept in one file under the state
// folder (mode 0600, replaced as a whole so a crash leaves the old or the
// new file): the q418d account commands change it, the running service
// reads it again whenever it changed on disk, so a user deleted or a
// password changed by a command ends that user's sessions at once.
//
// Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/auth/Role.h"
#include "service/auth/Secrets.h"

namespace q418::service::auth {

class EAccounts : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The accounts file (or its lock file beside it) cannot be read or written,
// as opposed to a change refused for what it asks.
class EAccountsFile : public EAccounts {
 public:
  using EAccounts::EAccounts;
};

struct User {
  std::string
      name;  // [A-Za-z0-9._-], 1 to 32 characters, not starting with '.' or '-', not kScheduleName
  Role role = Role::Viewer;
  // Changes whenever the password or the role changes: a session remembers
  // the stamp it was opened under and ends when the user's stamp differs.
  std::string stamp;
};

struct TokenInfo {
  std::string id;  // short, public: names the token in lists and for revoking
  std::string user;
  std::string created;  // ISO 8601 UTC
};

struct NewToken {
  std::string id;
  std::string secret;  // the whole token, shown once: "q418t_<id>_<random>"
};

// Who the schedule's jobs are done for (in the audit trail, as a backup's
// author): no user may have this name.
inline constexpr const char* kScheduleName = "schedule";

bool IsValidUserName(const std::string& name);

// At least 8 and at most 1024 characters.
constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxPasswordLength = 1024;

class Accounts {
 public:
  // The file need not exist yet (no accounts).
  explicit Accounts(std::filesystem::path file);
  // New passwords are hashed at this cost (tests use a cheap one); stored
  // hashes carry their own.
  Accounts(std::filesystem::path file, PasswordCost cost);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Reads the file again when it changed on disk since the last look (a
  // stat); cheap enough to call on every request. Throws EAccounts for a
  // file that cannot be read or is damaged (the accounts stay as they were).
  void Refresh();

  bool Empty() const;
  std::vector<User> Users() const;  // by name
  std::optional<User> Find(const std::string& name) const;

  // The user when name and password match. Spends one password hash's cost
  // whether or not the name exists, so the time does not tell.
  std::optional<User> SignIn(const std::string& name, const std::string& password) const;
  // The user of a bearer token ("q418t_..."), when it is known and not revoked.
  std::optional<User> UserOfToken(const std::string& secret) const;
  std::vector<TokenInfo> Tokens() const;

  // Changes, written to the file at once (EAccounts naming the fault:
  // a bad or taken name, a password too short or too long, an unknown user;
  // EAccountsFile for a file that cannot be read or written). Each reads the
  // file first, under a lock that another process changing it waits for.
  void AddUser(const std::string& name, Role role, const std::string& password);
  void SetPassword(const std::string& name, const std::string& password);
  void DeleteUser(const std::string& name);  // and the user's tokens
  NewToken MakeToken(const std::string& user);
  void RevokeToken(const std::string& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::service::auth
