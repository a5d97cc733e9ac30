// Signed-in browsers. A session is a random cookie value (only its hash is
// kept) with a CSRF token of its own; it ends at sign-out, after a time of
// idleness, or when its user's stamp changes (password, role, deletion).
// Sessions live in the service's memory: a restart signs everybody out.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace q418::service::auth {

struct Session {
  std::string user;
  std::string stamp;  // the user's stamp when it was opened
  std::string csrf;   // sent by the page with every state-changing request
};

struct OpenedSession {
  std::string cookie;  // the cookie's value, given to the browser once
  std::string csrf;
};

class Sessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // At most maxSessions are kept: opening one more ends the one used least
  // recently, so a flood of sign-ins cannot grow the memory without bound.
  explicit Sessions(std::chrono::seconds idleLimit = std::chrono::hours(24), Clock clock = {},
                    std::size_t maxSessions = 10'000);
  ~Sessions();

  OpenedSession Open(const std::string& user, const std::string& stamp);
  // The session of this cookie value when it is open and was used within the
  // idle limit; using it starts the idle time again.
  // The caller still compares Session::stamp with the user's stamp now
  // (Accounts::Find) and closes the session when they differ or the user is
  // gone.
  std::optional<Session> Use(const std::string& cookie);
  void Close(const std::string& cookie);
  void CloseUser(const std::string& user);  // every session of the user

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q418::service::auth
