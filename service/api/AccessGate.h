// Who is asking and whether they may: the session cookie or the API token
// of a request, its client's address, the role it needs (AccessRules), the
// CSRF token of a browser's state-changing request, and the record of every
// refusal. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/api/AccessRules.h"
#include "service/api/ClientAddress.h"
#include "service/audit/AuditTrail.h"
#include "service/auth/Accounts.h"
#include "service/auth/Sessions.h"
#include "service/http/HttpTypes.h"

namespace q418::service::api {

inline constexpr const char* kSessionCookie = "q418_session";
inline constexpr const char* kCsrfHeader = "x-csrf-token";

struct Caller {
  std::string user;  // empty: nobody signed in
  auth::Role role = auth::Role::Viewer;
  std::string cookie;  // the session's cookie value, when signed in by a session
  std::string csrf;    // that session's CSRF token
  bool byToken = false;
  ClientOrigin origin;

  bool SignedIn() const { return !user.empty(); }
};

struct GateOptions {
  std::vector<std::string> trustedProxies;
  bool plainHttp = false;     // listening on a non-loopback address without HTTPS
  std::string setupCommand;   // how the first account is made, for the page shown until then
  std::function<void(const std::string&)> log;
};

class AccessGate {
 public:
  AccessGate(auth::Accounts& accounts, auth::Sessions& sessions, audit::AuditTrail& trail, GateOptions options);

  // [Machine NAME] Operators= of every machine (SIGHUP may change them).
  void SetOperators(std::map<std::string, std::vector<std::string>> operators);

  // Re-reads the accounts when they changed on disk; true when there are none.
  bool NoAccounts();
  Caller Identify(const http::Request& request);
  auth::Role RoleOn(const Caller& caller, const std::string& machine) const;

  // Nothing when the caller may go on; else the answer that refuses them
  // (401, 403), the refusal of an act recorded.
  std::optional<http::Response> Check(const http::Request& request, const Caller& caller, const Need& need);

  // Writes the record (its user and address from the caller when empty);
  // false, and a log line, when the trail could not be written.
  bool Record(const Caller& caller, audit::AuditRecord record);

  // The page shown for every request while there are no accounts.
  http::Response SetupAnswer(const http::Request& request) const;

  const GateOptions& Options() const { return options_; }
  std::map<std::string, std::vector<std::string>> Operators() const;
  auth::Accounts& Accounts() { return accounts_; }
  auth::Sessions& Sessions() { return sessions_; }

 private:
  auth::Accounts& accounts_;
  auth::Sessions& sessions_;
  audit::AuditTrail& trail_;
  GateOptions options_;
  mutable std::mutex operatorsLock_;  // also guards lastAccountsError_
  std::map<std::string, std::vector<std::string>> operators_;
  std::string lastAccountsError_;
};

// The value of the named cookie in the request's Cookie headers.
std::optional<std::string> CookieOf(const http::Request& request, const std::string& name);

}  // namespace q418::service::api
